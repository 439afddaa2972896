// The main window on a real X server (a private Xvfb): in every language, at its first showing,
// after a state change and after Settings, it is never narrower than the page it shows needs, so
// no page gets a horizontal scroll bar. The widths are printed for the record.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "core/async/SystemClock.h"
#include "support/InMemoryUserDefaults.h"
#include "support/PrivateXServer.h"
#include "support/RecordingIntentSink.h"
#include "support/TempDirectory.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

// Xvfb of the size the reported window was seen on, and the GUI's application on it, with the
// style the application gets from Qt on a desktop without a platform theme.
class XServerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (test::findXvfb().empty()) return;
    xserver_ = std::make_unique<test::PrivateXServer>(folder_.path(), "1600x1000x24");
    ::setenv("DISPLAY", xserver_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    app_.reset();
    xserver_.reset();
  }

 private:
  test::TempDirectory folder_;
  std::unique_ptr<test::PrivateXServer> xserver_;
  std::unique_ptr<QApplication> app_;
  int argc_ = 1;
  char name_[24] = "lw_app_window_tests";
  char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] ::testing::Environment* const kXServer = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

AppState withRecordings(AppState state, int count) {
  const WallDate now = SystemClock().wallNow();
  for (int i = 0; i < count; ++i) {
    BackgroundUploadWork work;
    work.recordingID = "rec-" + std::to_string(i);
    work.phase = i % 2 == 0 ? BackgroundUploadWork::Phase::uploadFailed : BackgroundUploadWork::Phase::uploading;
    work.startedAt = now - std::chrono::hours(i + 1);
    work.durationSeconds = 600 + i;
    work.audioByteCount = 4'000'000 + i;
    state.backgroundUploads.push_back(work);
  }
  return state;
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

TEST(MainWindowWidthTest, TheWindowIsNeverNarrowerThanItsShownPageInAnyLanguage) {
  if (test::findXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
  struct Step {
    const char* name;
    std::function<void(CompanionShell&)> act;
  };
  // As a new user sees it: the setup opens the window by itself, the setup is done, Settings,
  // back to the dashboard, and a state that asks for the user while the dashboard is shown.
  const std::vector<Step> steps = {
      {"first showing",
       [](CompanionShell& shell) { shell.bridge()->applyState(inPhase(OnboardingState::microphoneSetup)); }},
      {"after a state change",
       [](CompanionShell& shell) { shell.bridge()->applyState(withRecordings(inPhase(OnboardingState::ready), 2)); }},
      {"after Settings", [](CompanionShell& shell) { shell.presentMainWindow(true); }},
      {"back on the dashboard", [](CompanionShell& shell) { shell.presentMainWindow(false); }},
      {"after a state change on the dashboard",
       [](CompanionShell& shell) {
         AppState asking = withRecordings(inPhase(OnboardingState::ready), 4);
         asking.session = session::ActionRequired{ActionRequiredReason::pairingCredentialPersistenceUnavailable};
         shell.bridge()->applyState(asking);
       }},
  };
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    SCOPED_TRACE(std::string(toString(language)));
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
      std::printf("%s, %s: window %d px, its page's minimum %d px in %d px\n", std::string(toString(language)).c_str(),
                  step.name, window->width(), page.minimumWidth, page.roomWidth);
      EXPECT_GE(window->width(), window->minimumWidth());
      EXPECT_EQ(page.cutOff, std::vector<std::string>{});
    }
    shell.applicationWillTerminate();
  }
}

}  // namespace
}  // namespace lw
