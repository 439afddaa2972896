#pragma once

// The one ordinary window: the dashboard or the settings page with the window header and a
// footer, and the three confirmations the state may ask for. Created on its first presentation
// and then kept; it opens by itself once when the first known onboarding phase needs setup.
// Presenting brings it to the front and makes it key; a keying the desktop does not grant within
// a second is given up. Until the user sizes it, its height follows the dashboard up to the
// screen's available height; a size the user gives it is kept, also for the next start. It is
// never narrower than its widest page in the language in force, so nothing is cut off.
//
// GUI thread only. Qt stays inside the .cpp: this header only names the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/MainWindowConfirmations.h"
#include "core/UserDefaults.h"
#include "state/AppState.h"
#include "ui/Alerts.h"
#include "ui/DesktopColorScheme.h"
#include "ui/SettingsModel.h"
#include "ui/UserIntentSink.h"

class QWidget;

namespace lw {

class AppLocalization;
class CompanionMenuView;
class CompanionSettingsView;

struct MainWindowNavigation {
  bool showsSettings = false;
  // The address being edited on the settings page; it survives page switches and closing.
  std::shared_ptr<AddressDraft> deploymentURLDraft = std::make_shared<AddressDraft>();
  // Set when the user closes the window, cleared when it is presented again.
  bool isClosingWindow = false;
};

// The maker's web address, the footer's link.
inline constexpr std::string_view kMakerWebAddress = "https://www.lumenwarden.com/";

// The window's size as the user last left it, in pixels (integers).
inline constexpr std::string_view kMainWindowWidthDefaultsKey = "presentation.mainWindowWidth";
inline constexpr std::string_view kMainWindowHeightDefaultsKey = "presentation.mainWindowHeight";

class MainWindowController {
 public:
  // The width the window opens with, when its pages fit and the user has chosen none.
  static constexpr int kContentWidth = 540;
  static constexpr double kSettingsContentHeight = 830;
  static constexpr int kMinimumHeight = 420;

  struct Dependencies {
    AppLocalization& localization;
    // The state as last delivered to the GUI.
    std::function<AppState()> currentState;
    std::shared_ptr<UserIntentSink> sink;
    std::shared_ptr<UserDefaults> defaults;
    MainWindowConfirmations::AfterSentIntents afterSentIntents;
    // Opens a web address with the desktop's browser.
    std::function<void(const std::string&)> openURL;
    // The user closed the window (after the controller's own steps); may be empty.
    std::function<void()> windowClosed;
    // The confirmations' alerts; null gives window-modal message boxes on the window.
    std::shared_ptr<AlertPresenting> alerts;
    // The desktop's light or dark preference; null reads it from the application's palette.
    std::shared_ptr<DesktopColorScheme> colorScheme;
    // The desktop's settings pages that can be opened.
    DesktopSettingsPages settingsPages;
    // Reads the permissions again (the setup's "check again"); may be empty.
    std::function<void()> recheckPermissions;
    // Whether closing the window quits now; may be empty (it does not).
    std::function<bool()> closingWindowQuits;
  };

  explicit MainWindowController(Dependencies dependencies);
  ~MainWindowController();
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  // Every delivered state.
  void applyState(const AppState& state);
  void presentDashboard();
  // Switches to settings only from `notificationSetup` on; earlier it presents the dashboard.
  void presentSettings();
  void closeSettings();
  // Ignored while settings are shown, and for heights that are not finite and positive.
  void dashboardHeightDidChange(double height);
  // The application became active: a pending keying is completed.
  void completePendingActivation();
  // The language in force changed: the title, every text and the narrowest width.
  void applyLocalization();
  // The desktop turned light or dark: the "system" appearance follows.
  void desktopAppearanceChanged();

  QWidget* window() const;
  const MainWindowNavigation& navigation() const;
  double dashboardHeight() const;
  bool didPresentAutomatically() const;
  std::optional<std::int64_t> pendingGeneration() const;
  // Null before the window exists.
  MainWindowConfirmations* confirmations() const;
  // The pages' views, null before the window exists.
  CompanionMenuView* menuView() const;
  CompanionSettingsView* settingsView() const;
  // Whether the window is drawn in the dark appearance.
  bool drawsDark() const;

 private:
  struct Private;
  std::shared_ptr<Private> d_;
};

}  // namespace lw
