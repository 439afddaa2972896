#pragma once

// The Qt 6 views of the dashboard, the settings page and the first-run setup, and the window
// header above them. Each view holds no application state: render() reads the state as last
// published and updates its widgets in place, so that a new state keeps the user's scroll
// position, focus, open sections and what they are typing; every control sends one intent through
// the sink, and nothing once the application has terminated. GUI thread only. Qt stays inside the
// .cpp files: this header only names the widgets.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Time.h"
#include "state/AppState.h"
#include "ui/CompanionAppearance.h"
#include "ui/SettingsModel.h"

class QScrollArea;
class QWidget;

namespace lw {

class AppLocalization;
class UserDefaults;
class UserIntentSink;

// What every view reads and where it sends; all of it outlives the views.
struct ViewContext {
  AppLocalization& localization;
  std::function<AppState()> currentState;
  std::function<WallDate()> now;
  std::function<ContinuousInstant()> continuousNow;
  UserIntentSink& sink;
  // The desktop's settings pages that can be opened; the others are not offered.
  DesktopSettingsPages settingsPages{};
  // Reads the microphone and notification permissions again, straight from the desktop.
  std::function<void()> recheckPermissions{};
  // Whether closing the main window quits now (no tray host shows the status item); empty: it
  // does not.
  std::function<bool()> closingWindowQuits{};
};

// Sends the intent unless the application has terminated.
void sendUserIntent(UserIntentSink& sink, const UserIntent& intent);

// Gives a window the palette of the light or dark appearance; the views' own colours follow it
// at their next paint.
void applyCompanionAppearance(QWidget& window, bool dark);

class CompanionWindowHeader {
 public:
  using OpenURL = std::function<void(const std::string&)>;
  CompanionWindowHeader(const AppLocalization& localization, std::function<void()> presentSettings,
                        std::function<void()> closeSettings, OpenURL openURL);
  ~CompanionWindowHeader();
  CompanionWindowHeader(const CompanionWindowHeader&) = delete;
  CompanionWindowHeader& operator=(const CompanionWindowHeader&) = delete;

  QWidget* widget() const;
  void render(bool showsSettings, bool settingsAvailable, const std::optional<std::string>& meetingsURL);

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

class CompanionSetupView {
 public:
  explicit CompanionSetupView(ViewContext context);
  ~CompanionSetupView();
  CompanionSetupView(const CompanionSetupView&) = delete;
  CompanionSetupView& operator=(const CompanionSetupView&) = delete;

  QWidget* widget() const;
  void render();

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

class CompanionMenuView {
 public:
  CompanionMenuView(ViewContext context, std::function<void()> presentSettings);
  ~CompanionMenuView();
  CompanionMenuView(const CompanionMenuView&) = delete;
  CompanionMenuView& operator=(const CompanionMenuView&) = delete;

  QWidget* widget() const;
  QScrollArea* recentRecordingsScrollArea() const;
  void render();

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

class CompanionSettingsView {
 public:
  // The draft belongs to the host, so that it survives switching pages. The appearance choice
  // is stored in `defaults`; `appearanceChanged` lets the host apply it.
  CompanionSettingsView(ViewContext context, std::shared_ptr<UserDefaults> defaults,
                        std::shared_ptr<AddressDraft> draft, bool showsRecorder,
                        std::function<void(CompanionAppearance)> appearanceChanged);
  ~CompanionSettingsView();
  CompanionSettingsView(const CompanionSettingsView&) = delete;
  CompanionSettingsView& operator=(const CompanionSettingsView&) = delete;

  QWidget* widget() const;
  // The recorder card at the top, while a recording runs or must be stopped.
  void setShowsRecorder(bool showsRecorder);
  // Copies the saved address into an untouched draft, then renders.
  void appeared();
  void render();

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace lw
