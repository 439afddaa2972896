// The main window on a real X server (a private Xvfb): in every language, at its first showing (by
// the setup or from the tray), after a state change, after Settings and after a page laid itself
// out anew with no state delivered, it is never narrower than the page it shows needs, so no page
// gets a horizontal scroll bar. The widths are printed for the record.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "support/InMemoryUserDefaults.h"
#include "support/PrivateXServer.h"
#include "support/RecentRecordingStates.h"
#include "support/RecordingIntentSink.h"
#include "support/qt/XServerQtEnvironment.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

// Xvfb of the size the reported window was seen on, and the GUI's application on it with the
// style Qt gives it on a desktop without a platform theme.
[[maybe_unused]] ::testing::Environment* const kXServer =
    ::testing::AddGlobalTestEnvironment(new test::XServerQtEnvironment("1600x1000x24"));

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

AppState inPhase(OnboardingState phase) {
  AppState state;
  state.onboarding = phase;
  state.connection = ConnectionState::paired;
  state.deploymentURL = "https://lumenwarden.example/";
  state.microphonePermission = PermissionStatus::granted;
  return state;
}

// The shown page: the outermost scrolled content that is visible, what it needs at least and the
// room it has; and whether any visible scrolled content, the page's or a list's inside it, needs
// more room than it has or shows a horizontal scroll bar.
struct ShownPage {
  int minimumWidth = 0;
  int roomWidth = 0;
  std::vector<std::string> cutOff;
};

ShownPage shownPage(QWidget& window) {
  ShownPage page;
  for (QScrollArea* scroll : window.findChildren<QScrollArea*>()) {
    if (!scroll->isVisible() || scroll->widget() == nullptr) continue;
    const int needed = scroll->widget()->minimumSizeHint().width();
    const int room = scroll->viewport()->width();
    if (page.roomWidth == 0 || room > page.roomWidth) {
      page.minimumWidth = needed;
      page.roomWidth = room;
    }
    if (needed > room || scroll->horizontalScrollBar()->isVisible()) {
      page.cutOff.push_back(scroll->widget()->metaObject()->className() + std::string(" needs ") +
                            std::to_string(needed) + " px, has " + std::to_string(room) + " px");
    }
  }
  return page;
}

struct Step {
  const char* name;
  std::function<void(CompanionShell&)> act;
};

// A fresh shell in the language, taken along the steps; after each the shown page must fit.
void walk(const char* road, AppLanguagePreference language, const std::vector<Step>& steps) {
  auto defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization{defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR)};
  localization.setPreference(language);
  ShellCore core{.postToCoreQueue = [](std::function<void()> work) { work(); },
                 .sink = std::make_shared<test::RecordingIntentSink>(),
                 .performRecordingCommand = [](const UserIntent&) {},
                 .requestQuit = [] {},
                 .refreshPermissions = [] {},
                 .applicationDidBecomeActive = [] {}};
  CompanionShell shell(localization, defaults, core,
                       CompanionShell::Options{.trayAvailable = true,
                                               .openURL = [](const std::string&) {},
                                               .windowAlerts = nullptr,
                                               .colorScheme = nullptr,
                                               .settingsPages = {true, true},
                                               .systemLanguages = {}});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(shell);
    settle();
    QWidget* window = shell.mainWindowController().window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    const ShownPage page = shownPage(*window);
    std::printf("%s, %s, %s: window %d px, its page's minimum %d px in %d px\n", road,
                std::string(toString(language)).c_str(), step.name, window->width(), page.minimumWidth, page.roomWidth);
    EXPECT_GE(window->width(), window->minimumWidth());
    EXPECT_EQ(page.cutOff, std::vector<std::string>{});
  }
  shell.applicationWillTerminate();
}

TEST(MainWindowWidthTest, TheWindowIsNeverNarrowerThanItsShownPageInAnyLanguage) {
  if (test::findXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
  const Step settings = {"after Settings", [](CompanionShell& shell) { shell.presentMainWindow(true); }};
  const Step dashboard = {"back on the dashboard", [](CompanionShell& shell) { shell.presentMainWindow(false); }};
  // A state that asks for the user while the dashboard is shown, as a keyring that cannot keep
  // the sign-in does.
  const Step asking = {"after a state change on the dashboard", [](CompanionShell& shell) {
                         AppState state = test::withRecordings(inPhase(OnboardingState::ready), 4);
                         state.session =
                             session::ActionRequired{ActionRequiredReason::pairingCredentialPersistenceUnavailable};
                         shell.bridge()->applyState(state);
                       }};
  // A page that lays itself out anew with no state delivered, as a button whose text grew.
  const Step relayout = {"after the page laid itself out anew", [](CompanionShell& shell) {
                           for (QPushButton* button :
                                shell.mainWindowController().window()->findChildren<QPushButton*>()) {
                             if (!button->isVisible()) continue;
                             button->setText(button->text() + QStringLiteral(" — ") + button->text() +
                                             QStringLiteral(" — ") + button->text());
                             return;
                           }
                         }};
  struct Road {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Road> roads = {
      // A new user: the setup opens the window by itself, then the setup is done.
      {"setup",
       {{"first showing",
         [](CompanionShell& shell) { shell.bridge()->applyState(inPhase(OnboardingState::microphoneSetup)); }},
        {"after a state change",
         [](CompanionShell& shell) {
           shell.bridge()->applyState(test::withRecordings(inPhase(OnboardingState::ready), 2));
         }},
        settings, dashboard, asking}},
      // A launch that is ready stays in the tray until the user opens the window.
      {"ready",
       {{"first showing",
         [](CompanionShell& shell) {
           shell.bridge()->applyState(test::withRecordings(inPhase(OnboardingState::ready), 2));
           shell.presentMainWindow(false);
         }},
        asking, settings, dashboard, relayout}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (AppLanguagePreference language : kAllAppLanguagePreferences) {
      if (language == AppLanguagePreference::system) continue;
      SCOPED_TRACE(std::string(toString(language)));
      walk(road.name, language, road.steps);
    }
  }
}

}  // namespace
}  // namespace lw
