#pragma once

// The application delegate's GUI side: the status item (a tray icon with the status menu), the
// main window, and the rows of the menu. It receives a copy of every published state through a
// queued signal and keeps the icon and the window in step with it; what changes state goes to
// the core queue as an intent. Where the desktop has no tray host, the main window stands in:
// it opens at launch, and closing it asks to quit. A tray host that comes later gets the status
// item; one that goes leaves the window in its place.
//
// GUI thread only, except bridge(), whose object the core queue calls.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/CompanionAppDelegate.h"
#include "core/UserDefaults.h"
#include "state/AppPresentation.h"
#include "state/AppState.h"
#include "state/CompactMenuProjection.h"
#include "state/UserIntent.h"
#include "ui/Alerts.h"
#include "ui/DesktopColorScheme.h"
#include "ui/SettingsModel.h"
#include "ui/UserIntentSink.h"

class QSystemTrayIcon;

namespace lw {

class AppLocalization;
class CompanionStatusMenu;
class MainWindowController;

// What the shell needs of the core; each call may come from the GUI thread.
struct ShellCore {
  // Runs its argument on the core queue.
  std::function<void(std::function<void()>)> postToCoreQueue;
  std::shared_ptr<UserIntentSink> sink;
  // Core-queue side of the menu rows; called on the core queue.
  std::function<void(const UserIntent&)> performRecordingCommand;
  std::function<void()> requestQuit;
  // Reads the permissions again (not the notification authorization, whose reading restarts
  // the retention sweep: that is for the application becoming active); called on the core queue.
  std::function<void()> refreshPermissions;
  // The application became active: a window of it took the focus; called on the core queue. May
  // be empty.
  std::function<void()> applicationDidBecomeActive;
};

class CompanionShell final : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Whether a tray host shows status items at launch; without one the window stands in.
    bool trayAvailable = true;
    // Opens a web address with the desktop's browser.
    std::function<void(const std::string&)> openURL;
    // The window's confirmation alerts; null gives message boxes on the window.
    std::shared_ptr<AlertPresenting> windowAlerts;
    // The desktop's light or dark preference; null reads it from the application's palette.
    std::shared_ptr<DesktopColorScheme> colorScheme;
    // The desktop's settings pages that can be opened.
    DesktopSettingsPages settingsPages;
    // The desktop's preferred languages as they are now, read again when the desktop announces a
    // change of its locale; may be empty.
    std::function<std::vector<std::string>()> systemLanguages;
  };

  CompanionShell(AppLocalization& localization, std::shared_ptr<UserDefaults> defaults, ShellCore core,
                 Options options);
  ~CompanionShell() override;

  // The core queue's view of this shell; it goes quiet when the shell is destroyed.
  std::shared_ptr<CompanionShellPresenting> bridge() const;

  // Launching began: without a tray host the window opens.
  void launched();
  // The status menu's row.
  void perform(const CompactMenuProjection::Row& row);
  void presentMainWindow(bool showsSettings);
  void requestQuit();
  // The application became active (one of its windows took the focus): a pending window
  // activation completes and the core refreshes what it reads on activation. The shell follows
  // the focus itself; a menu or tooltip taking it (the tray menu opening) is not this.
  void applicationDidBecomeActive();
  // A tray host appeared (the status item is shown) or went away (the window stands in, and
  // closing it quits).
  void trayAvailabilityChanged(bool available);
  // Termination: the pending window task is cancelled, the menu stops ticking, the status item
  // goes; no later state reaches the icon or the window.
  void applicationWillTerminate();

  const AppState& state() const { return state_; }
  CompanionStatusMenu* statusMenu() const { return statusMenu_.get(); }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  MainWindowController& mainWindowController() const { return *mainWindowController_; }
  const std::optional<MenuBarIconPresentation>& statusIcon() const { return statusIcon_; }
  // How many times the status item's image was made.
  int statusIconRedraws() const { return statusIconRedraws_; }
  // Whether the status item is drawn for a dark panel.
  bool statusIconForDarkPanel() const { return statusIconDark_; }

 Q_SIGNALS:
  // From the core queue; connected queued.
  void statePublished(std::shared_ptr<const lw::AppState> state);

 private:
  class Bridge;
  void applyState(const AppState& state);
  void updateStatusIcon(const AppState& state);
  void applyLocalization();
  void afterSentIntents(std::function<void()> done);
  void refreshPermissions();
  void showStatusItem();
  void focusChanged();
  void removeStatusItem();
  bool desktopPrefersDark() const;
  void desktopAppearanceChanged();
  bool eventFilter(QObject* watched, QEvent* event) override;

  AppLocalization& localization_;
  std::shared_ptr<UserDefaults> defaults_;
  ShellCore core_;
  Options options_;
  AppState state_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<CompanionStatusMenu> statusMenu_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::optional<MenuBarIconPresentation> statusIcon_;
  bool statusIconDark_ = false;
  int statusIconRedraws_ = 0;
  std::unique_ptr<MainWindowController> mainWindowController_;
  std::shared_ptr<void> localizationObservation_;
  // The one window or quit task: a newer request makes an older one that has not run stale.
  std::uint64_t windowTaskGeneration_ = 0;
  bool terminated_ = false;
  // Whether one of the application's windows (not a menu) has the focus.
  bool windowHasFocus_ = false;
};

}  // namespace lw
