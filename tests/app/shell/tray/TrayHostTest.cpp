// The status item and the window follow the tray host while the application runs: on a private
// X server (Xvfb) with no tray at launch, an XEmbed tray that the test starts later gets the
// status item, and when it goes the window stands in again. Opening the tray menu is not the
// application becoming active; a window of it taking the focus is. The session bus is a private one
// with no StatusNotifier watcher, so the X tray is the only host.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/TrayHostWatch.h"
#include "support/InMemoryUserDefaults.h"
#include "support/PrivateSessionBus.h"
#include "support/PrivateXServer.h"
#include "support/RecordingIntentSink.h"
#include "support/TempDirectory.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// A tray host of the XEmbed kind, as a panel is to X clients: the owner of the screen's
// "_NET_SYSTEM_TRAY_S<n>" selection, announced by a MANAGER message on the root window. It
// takes no icon in; Qt's icon only needs to find it. Gone when destroyed.
class FakeXEmbedTray {
 public:
  explicit FakeXEmbedTray(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("no X connection");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screens.data->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = root;
    manager.type = atom("MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = window_;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    xcb_flush(connection_);
  }
  ~FakeXEmbedTray() {
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
  }
  FakeXEmbedTray(const FakeXEmbedTray&) = delete;
  FakeXEmbedTray& operator=(const FakeXEmbedTray&) = delete;

 private:
  xcb_atom_t atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t value = XCB_ATOM_NONE;
    if (reply != nullptr) value = reply->atom;
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
};

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Qt's XEmbed icon: a small window of its own, shown once it has found the tray.
bool trayIconShown() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String("QSystemTrayIconSys") && widget->isVisible()) return true;
  }
  return false;
}

bool showsText(QWidget* window, const std::string& text) {
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->text().toStdString() == text) return true;
  }
  return false;
}

TEST(TrayHostTest, ALateTrayGetsTheStatusItemAndTheWindowStandsInWhenItGoes) {
  if (test::findXvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
  test::TempDirectory temp;
  test::PrivateXServer server(temp.path());
  std::filesystem::create_directories(temp.path() / "run");
  test::PrivateSessionBus bus(temp.path(), temp.path() / "run");
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  int argc = 1;
  char name[] = "lw_app_tray_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  auto defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization(defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR));
  auto sink = std::make_shared<test::RecordingIntentSink>();
  int quitRequests = 0;
  int activations = 0;
  ShellCore core{
      .postToCoreQueue = [](std::function<void()> work) { work(); },
      .sink = sink,
      .performRecordingCommand = [](const UserIntent&) {},
      .requestQuit = [&quitRequests] { ++quitRequests; },
      .refreshPermissions = [] {},
      .applicationDidBecomeActive = [&activations] { ++activations; },
  };
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  CompanionShell shell(localization, defaults, core,
                       CompanionShell::Options{.trayAvailable = false,
                                               .openURL = [](const std::string&) {},
                                               .windowAlerts = nullptr,
                                               .colorScheme = nullptr,
                                               .settingsPages = {},
                                               .systemLanguages = {}});
  TrayHostWatch trayHost(
      QDBusConnection::sessionBus(), [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
      [&shell](bool available) { shell.trayAvailabilityChanged(available); }, 100ms);
  AppState state;
  state.onboarding = OnboardingState::ready;
  state.connection = ConnectionState::paired;
  state.deploymentURL = "https://lumenwarden.example/";
  state.microphonePermission = PermissionStatus::granted;
  shell.bridge()->applyState(state);
  settle();
  shell.launched();
  settle();
  QWidget* window = shell.mainWindowController().window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(shell.statusItem(), nullptr);

  // What closing the window does, as the settings page tells it, with and without the tray.
  struct Step {
    bool trayRuns;
    const char* closingText;
    int quitRequestsAfterClosing;
  };
  const std::vector<Step> steps = {
      {true, "settings.closeWindow.detail", 0},
      {false, "settings.closeWindow.detailWithoutTray", 1},
  };
  std::unique_ptr<FakeXEmbedTray> tray;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.trayRuns ? "the tray came" : "the tray went");
    if (step.trayRuns) {
      tray = std::make_unique<FakeXEmbedTray>(server.display());
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.statusItem() != nullptr && trayIconShown(); }, 10000));
    } else {
      tray.reset();
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.statusItem() == nullptr && window->isVisible(); }, 10000));
      EXPECT_FALSE(trayIconShown());
    }
    shell.presentMainWindow(true);
    settle();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(showsText(window, localization.string(step.closingText)));
    window->close();
    settle();
    EXPECT_EQ(quitRequests, step.quitRequestsAfterClosing);
    if (!step.trayRuns) continue;

    // Qt makes the application active when the tray menu's popup takes the keyboard: that is a
    // look at the menu, not a window of the application taking the focus.
    const int activationsBefore = activations;
    QMenu* menu = shell.statusMenu()->menu();
    for (int opening = 0; opening < 10; ++opening) {
      menu->popup(QPoint(100, 100));
      ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == menu->windowHandle(); }, 5000));
      menu->hide();
      ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::focusWindow() == nullptr; }, 5000));
    }
    settle();
    EXPECT_EQ(activations, activationsBefore);
    shell.presentMainWindow(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations == activationsBefore + 1; }, 5000));
    window->close();
    settle();
  }
  shell.applicationWillTerminate();
}

}  // namespace
}  // namespace lw
