#pragma once

// Helpers for the service-event transition tests: the transition with numbered ids and fixed
// clocks, the rejected shape, and a few states the tests start from.

#include <string>
#include <vector>

#include "state/TransitionTestContext.h"
#include "state/Transitions.h"

namespace lw::testing {

using Effects = std::vector<AppEffect>;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;

inline TransitionResult onEvent(const AppState& state, const ServiceEvent& event,
                                ContinuousInstant now = ContinuousInstant{},
                                WallDate wallNow = WallDate{}) {
  return transitionOnServiceEvent(state, event, numberedContext(now, wallNow));
}

// The rejected shape: the untouched state, no effects.
inline TransitionResult refused(const AppState& state) {
  return TransitionResult::rejected(state, TransitionRejection::invalidTransition);
}

inline BackgroundUploadWork backgroundRow(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

inline const RecordingCandidate kSystemMix{"system-mix"};

// Paired, capture allowed, the ad-hoc runtime prepared, onboarding done.
inline AppState readyState() {
  AppState s;
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.microphonePermission = PermissionStatus::granted;
  s.applicationAudioPermission = PermissionStatus::granted;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  return s;
}

// A system-mix recording that the microphone started.
inline AppState microphoneRecording() {
  AppState s = readyState();
  s.session = session::Recording{kSystemMix};
  s.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  s.recordingOrigin = RecordingOrigin::automatic;
  s.protectedWork = ProtectedWorkState::protected_;
  return s;
}

}  // namespace lw::testing
