#pragma once

// The few facts about one state that decide what the main window shows around its content.

#include <optional>
#include <string>

#include "state/AppPresentation.h"
#include "state/AppState.h"

namespace lw {

struct MainWindowContentProjection {
  // Onboarding is `checking` or `microphoneSetup`: the setup is shown and settings are not.
  bool showsSetup = false;
  // "<validated deployment address>meetings"; none without an address or when it does not
  // validate.
  std::optional<std::string> meetingsURL;
  // The first action that stops or cancels a recording.
  std::optional<MenuActionPresentation> criticalAction;
  // The session is recording, stopping or recovering a stop.
  bool showsRecordingStatus = false;
  bool showsQuitConfirmation = false;
  bool showsAssociatedConfirmation = false;

  static MainWindowContentProjection fromState(const AppState& state);
  bool operator==(const MainWindowContentProjection&) const = default;
};

// Whether settings may be shown in this onboarding phase (from `notificationSetup` on).
bool settingsReachable(OnboardingState phase);

}  // namespace lw
