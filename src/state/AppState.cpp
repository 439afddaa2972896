/*
 * Answers three questions that combine several fields of the state, and defines its copying and
 * comparison. None of the questions changes the state, and the one that depends on time takes the
 * current instant from its caller.
 */
#include "state/AppState.h"

#include <chrono>

namespace lw {

AppState::AppState() = default;
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) noexcept = default;
AppState& AppState::operator=(const AppState&) = default;
AppState& AppState::operator=(AppState&&) noexcept = default;
AppState::~AppState() = default;
bool AppState::operator==(const AppState&) const = default;

bool AppState::awaitsPairingRetry() const {
  return isActionRequired(session, ActionRequiredReason::pairingRetryRequired) ||
         isActionRequired(session, ActionRequiredReason::pairingCredentialPersistenceUnavailable);
}

bool AppState::isRecordingSystemMix() const {
  const auto* recording = std::get_if<session::Recording>(&session);
  if (recording == nullptr || recording->candidate.id != kSystemMixCandidateID) return false;
  if (activeMicrophoneRecordingTarget) return true;
  return recordingOrigin == RecordingOrigin::associated &&
         std::holds_alternative<associated::Active>(associatedCapture);
}

bool AppState::microphoneWentQuietRecently(ContinuousInstant now) const {
  if (!std::holds_alternative<microphone_activity::Inactive>(microphoneActivity)) return false;
  // The default state is inactive without ever having been observed; that does not count as going
  // quiet.
  if (!microphoneActivityObservedAt) return false;
  // Observed at 10 s, a `now` of 15 s gives 5 and passes; 9 s gives -1 and fails.
  const Duration elapsed = now - *microphoneActivityObservedAt;
  return elapsed >= Duration::zero() && elapsed <= std::chrono::seconds(5);
}

}  // namespace lw
