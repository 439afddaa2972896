// The shell's GUI side on Qt's offscreen platform: the status item and the main window follow the
// delivered states, the window and quit requests share one task slot, termination takes the
// status item away, the window's confirmations answer once through real message boxes, and where
// no tray host exists the window stands in. Screenshots of the status menu and the dashboard are
// left in the build folder.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "core/async/SystemClock.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingIntentSink.h"
#include "support/qt/ImageColours.h"
#include "support/qt/OffscreenQtEnvironment.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenQtEnvironment(QStringLiteral("Fusion")));

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

QMessageBox* visibleBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// The core queue stands in as the test thread itself: posted work runs at once.
class ShellFixture : public ::testing::Test {
 protected:
  std::unique_ptr<CompanionShell> makeShell(bool trayAvailable) {
    ShellCore core{
        .postToCoreQueue = [](std::function<void()> work) { work(); },
        .sink = sink,
        .performRecordingCommand = [this](const UserIntent& intent) { recordingCommands.push_back(intent); },
        .requestQuit = [this] { ++quitRequests; },
    };
    return std::make_unique<CompanionShell>(localization, defaults, core,
                                            CompanionShell::Options{.trayAvailable = trayAvailable,
                                                                    .openURL = [](const std::string&) {},
                                                                    .windowAlerts = nullptr});
  }

  static void deliver(CompanionShell& shell, const AppState& state) {
    shell.bridge()->applyState(state);
    settle();
  }

  static AppState ready() {
    AppState state;
    state.onboarding = OnboardingState::ready;
    state.connection = ConnectionState::paired;
    state.deploymentURL = "https://lumenwarden.example/";
    state.microphonePermission = PermissionStatus::granted;
    return state;
  }

  std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization{defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR)};
  std::shared_ptr<test::RecordingIntentSink> sink = std::make_shared<test::RecordingIntentSink>();
  std::vector<UserIntent> recordingCommands;
  int quitRequests = 0;
};

TEST_F(ShellFixture, TheStatusItemFollowsTheState) {
  auto shell = makeShell(true);
  ASSERT_NE(shell->statusItem(), nullptr);
  ASSERT_TRUE(shell->statusIcon());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIconDisconnected");

  deliver(*shell, ready());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIcon");
  EXPECT_EQ(shell->statusIcon()->renderingIntent, MenuBarIconRenderingIntent::template_);

  AppState recording = ready();
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  recording.recordingStartedAt = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 12});
  deliver(*shell, recording);
  EXPECT_TRUE(shell->statusIcon()->showsRecordingIndicator);
  EXPECT_EQ(shell->statusItem()->toolTip().toStdString(), localization.string("menu.accessibility.recording"));
  const int redraws = shell->statusIconRedraws();
  // The same presentation keeps its image.
  recording.trackHealth = {TrackStatus::healthy, TrackStatus::degraded};
  deliver(*shell, recording);
  EXPECT_EQ(shell->statusIconRedraws(), redraws);

  AppState stopping = recording;
  stopping.session = session::Stopping{RecordingCandidate{"system-mix"}};
  deliver(*shell, stopping);
  EXPECT_TRUE(shell->statusIcon()->showsRecordingIndicator);
  deliver(*shell, ready());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIcon");
  EXPECT_FALSE(shell->statusIcon()->showsRecordingIndicator);
}

TEST_F(ShellFixture, TheWindowOpensOnceWhenSetupIsNeeded) {
  auto shell = makeShell(true);
  AppState checking;
  checking.onboarding = OnboardingState::checking;
  deliver(*shell, checking);
  EXPECT_EQ(shell->mainWindowController().window(), nullptr);

  AppState setup = checking;
  setup.onboarding = OnboardingState::microphoneSetup;
  deliver(*shell, setup);
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->width(), MainWindowController::kContentWidth);

  window->close();
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(shell->mainWindowController().navigation().isClosingWindow);
  setup.onboarding = OnboardingState::notificationSetup;
  deliver(*shell, setup);
  EXPECT_FALSE(window->isVisible());
  // Closing the window does not end the application.
  EXPECT_EQ(quitRequests, 0);
  EXPECT_NE(shell->statusItem(), nullptr);

  auto launchedReady = makeShell(true);
  deliver(*launchedReady, ready());
  EXPECT_EQ(launchedReady->mainWindowController().window(), nullptr);
  EXPECT_TRUE(launchedReady->mainWindowController().didPresentAutomatically());
}

TEST_F(ShellFixture, ANewerWindowRequestCancelsOneThatHasNotRun) {
  auto shell = makeShell(true);
  deliver(*shell, ready());
  shell->perform(compact_menu::row::Settings{});
  shell->perform(compact_menu::row::Dashboard{});
  settle();
  ASSERT_NE(shell->mainWindowController().window(), nullptr);
  EXPECT_TRUE(shell->mainWindowController().window()->isVisible());
  EXPECT_FALSE(shell->mainWindowController().navigation().showsSettings);

  shell->perform(compact_menu::row::Settings{});
  settle();
  EXPECT_TRUE(shell->mainWindowController().navigation().showsSettings);

  // Quit shares the slot: a window request after it cancels it.
  shell->perform(compact_menu::row::Quit{});
  shell->perform(compact_menu::row::Dashboard{});
  settle();
  EXPECT_EQ(quitRequests, 0);
  shell->perform(compact_menu::row::Quit{});
  settle();
  EXPECT_EQ(quitRequests, 1);

  // A recording row disabled when the menu was built sends nothing.
  shell->perform(compact_menu::row::Recording{compact_menu::command::Start{UserIntent{intent::RequestManualRecording{}}}, false});
  shell->perform(compact_menu::row::Recording{compact_menu::command::Start{UserIntent{intent::RequestManualRecording{}}}, true});
  ASSERT_EQ(recordingCommands.size(), 1u);
}

TEST_F(ShellFixture, TerminationTakesTheStatusItemAwayAndStopsFollowing) {
  auto shell = makeShell(true);
  deliver(*shell, ready());
  shell->perform(compact_menu::row::Settings{});
  shell->applicationWillTerminate();
  settle();
  EXPECT_EQ(shell->statusItem(), nullptr);
  EXPECT_EQ(shell->statusMenu(), nullptr);
  // The cancelled window task did not run.
  EXPECT_EQ(shell->mainWindowController().window(), nullptr);
  AppState recording = ready();
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  deliver(*shell, recording);
  EXPECT_TRUE(std::holds_alternative<session::Idle>(shell->state().session));
  shell->applicationWillTerminate();
}

TEST_F(ShellFixture, TheWindowsConfirmationAnswersOnceThroughItsMessageBox) {
  auto shell = makeShell(true);
  AppState asking = ready();
  asking.associatedCapture = associated::Confirming{};
  deliver(*shell, asking);
  shell->presentMainWindow(false);
  settle();
  QMessageBox* box = visibleBox();
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->buttons()[0]->text().toStdString(), localization.string("associated.confirmation.start"));
  box->buttons()[0]->click();
  // The box going away afterwards is no second answer.
  box->reject();
  settle();
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_TRUE(sink->sent[0].is<intent::AuthorizeAssociatedRecording>());

  // Closing the window with the local-disconnect question open sends nothing; it comes back.
  AppState disconnecting = ready();
  disconnecting.localDisconnectConfirmationRequired = true;
  deliver(*shell, disconnecting);
  ASSERT_NE(visibleBox(), nullptr);
  shell->mainWindowController().window()->close();
  settle();
  EXPECT_EQ(visibleBox(), nullptr);
  EXPECT_EQ(sink->sent.size(), 1u);
  shell->presentMainWindow(false);
  settle();
  ASSERT_NE(visibleBox(), nullptr);
  visibleBox()->escapeButton()->click();
  settle();
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_TRUE(sink->sent[1].is<intent::CancelLocalDisconnect>());
}

TEST_F(ShellFixture, WithoutATrayHostTheWindowStandsIn) {
  auto shell = makeShell(false);
  EXPECT_EQ(shell->statusItem(), nullptr);
  deliver(*shell, ready());
  shell->launched();
  settle();
  ASSERT_NE(shell->mainWindowController().window(), nullptr);
  EXPECT_TRUE(shell->mainWindowController().window()->isVisible());
  shell->mainWindowController().window()->close();
  settle();
  EXPECT_EQ(quitRequests, 1);
}

TEST_F(ShellFixture, ScreenshotsOfTheStatusMenuAndTheDashboard) {
  const std::filesystem::path folder = LW_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  auto shell = makeShell(true);
  AppState recording = ready();
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  recording.recordingStartedAt = SystemClock().wallNow() - 754s;
  recording.trackHealth = {TrackStatus::healthy, TrackStatus::healthy};
  deliver(*shell, recording);

  QMenu* menu = shell->statusMenu()->menu();
  shell->statusMenu()->menuNeedsUpdate();
  menu->adjustSize();
  const QImage menuImage = menu->grab().toImage();
  ASSERT_TRUE(menuImage.save(QString::fromStdString((folder / "status-menu.png").string())));
  EXPECT_GT(test::colourCount(menuImage), 8);
  EXPECT_GE(menu->actions().size(), 4);

  const QImage icon = shell->statusItem()->icon().pixmap(32, 19).toImage();
  ASSERT_TRUE(icon.save(QString::fromStdString((folder / "status-icon-recording.png").string())));
  EXPECT_EQ(QColor(icon.pixel(4, 9)).red(), 255);

  shell->presentMainWindow(false);
  settle();
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  const QImage dashboard = window->grab().toImage();
  ASSERT_TRUE(dashboard.save(QString::fromStdString((folder / "dashboard.png").string())));
  EXPECT_EQ(dashboard.width(), MainWindowController::kContentWidth);
  EXPECT_GT(test::colourCount(dashboard), 16);
}

}  // namespace
}  // namespace lw
