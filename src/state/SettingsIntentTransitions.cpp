// Settings-like intents: the recording automation preferences and the opt-in prompt, system
// permissions, notification authorization, start at login and updates.

#include <utility>
#include <variant>
#include <vector>

#include "state/UserIntentRules.h"

namespace lw::intent_rules {

namespace {

// Preferences other than the two with their own rules take effect at once, in every state.
template <class Change>
TransitionResult setPreference(const IntentInput& in, Change change) {
  // The change edits the preferences inside the copy by reference. The result is accepted without
  // effects, even when the new value equals the old one.
  AppState next = in.state;
  change(next.recordingAutomationPreferences);
  return TransitionResult::accepted(std::move(next));
}

// Compares the whole prompt, attempt included. If the prompt was opened with attempt A, an answer
// carrying attempt B does not match, so an answer to an earlier question cannot settle the current
// one.
bool optInPromptShown(const AppState& state, const Uuid& attempt) {
  return state.recordingPrompt == RecordingPromptState{prompt::ConfirmAutomaticStartOptIn{attempt}};
}

}  // namespace

// Recording automation preferences ---------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::SetMonitorsMicrophoneActivity& intent) {
  const AppState& s = in.state;
  // Past this check the value really changes, so the clean-up below runs only when monitoring goes
  // from on to off.
  if (intent.enabled == s.recordingAutomationPreferences.monitorsMicrophoneActivity) {
    return in.unchanged();
  }
  AppState next = s;
  next.recordingAutomationPreferences.monitorsMicrophoneActivity = intent.enabled;
  // Turning monitoring on sets just the flag and leaves the recorded microphone activity as it is.
  if (intent.enabled) return TransitionResult::accepted(std::move(next));

  std::vector<AppEffect> effects;
  // Cleared even during a system-mix recording, unlike the fields below: it concerns the start
  // prompt, not the running recording.
  next.startPromptSuppressedCycle.reset();
  // A system-mix recording keeps following the microphone until it stops.
  if (!s.isRecordingSystemMix()) {
    // The effect needs the operation id, so it is built before the reset below. Without a pending
    // delayed stop there is nothing to cancel and no effect is added.
    if (next.microphoneStopOperation) {
      effects.emplace_back(effect::CancelMicrophoneStop{*next.microphoneStopOperation});
    }
    next.microphoneStopOperation.reset();
    next.microphoneActivityObservedAt.reset();
    next.microphoneActivityCycle.reset();
    next.stopPromptSuppressedCycle.reset();
    next.microphoneActivity = microphone_activity::Inactive{};
  }
  // With monitoring off, an open start question is withdrawn. A session in AdHocConfirming goes
  // back to Idle with it, as it would otherwise wait for an answer to a prompt that is gone; other
  // sessions stay as they are.
  if (std::holds_alternative<prompt::ConfirmStart>(next.recordingPrompt)) {
    next.recordingPrompt = prompt::None{};
    if (std::holds_alternative<session::AdHocConfirming>(next.session)) {
      next.session = session::Idle{};
    }
  }
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

// Only the step from asking to not asking opens a question. With asksBeforeStart true and enabled
// false, the preference stays true until ConfirmAutomaticStartOptIn arrives; the other
// combinations are stored at once. Another open prompt causes a rejection, because recordingPrompt
// holds one prompt at a time and would be overwritten.
TransitionResult apply(const IntentInput& in, const intent::SetAskBeforeStartingRecording& intent) {
  const AppState& s = in.state;
  if (!intent.enabled && s.recordingAutomationPreferences.asksBeforeStart) {
    // Starting without asking is confirmed by the user first.
    if (!std::holds_alternative<prompt::None>(s.recordingPrompt)) return in.rejected();
    AppState next = s;
    // The fresh id marks this showing of the question; the confirm and decline intents must carry
    // it back.
    next.recordingPrompt = prompt::ConfirmAutomaticStartOptIn{in.context.newUuid()};
    return TransitionResult::accepted(std::move(next));
  }
  return setPreference(in, [&](auto& p) { p.asksBeforeStart = intent.enabled; });
}

// Changes the preference alone. No effect is emitted, so a delayed stop that is already pending is
// not rescheduled here.
TransitionResult apply(const IntentInput& in, const intent::SetStopDelay& intent) {
  return setPreference(in, [&](auto& p) { p.stopDelay = intent.delay; });
}

TransitionResult apply(const IntentInput& in, const intent::SetAskBeforeStoppingRecording& intent) {
  return setPreference(in, [&](auto& p) { p.asksBeforeStop = intent.enabled; });
}

// recordingNotification reads this value when it builds an effect, so the change counts from the
// next notification on.
TransitionResult apply(const IntentInput& in, const intent::SetPlaysNotificationSounds& intent) {
  return setPreference(in, [&](auto& p) { p.playsNotificationSounds = intent.enabled; });
}

TransitionResult apply(const IntentInput& in, const intent::SetUploadsAutomatically& intent) {
  return setPreference(in, [&](auto& p) { p.uploadsAutomatically = intent.enabled; });
}

TransitionResult apply(const IntentInput& in, const intent::SetKeepsRecordingsOfAnyLength& intent) {
  return setPreference(in, [&](auto& p) { p.keepsRecordingsOfAnyLength = intent.enabled; });
}

// Closes the prompt and turns asking off in one transition. A repeated confirmation finds no
// prompt and is rejected.
TransitionResult apply(const IntentInput& in, const intent::ConfirmAutomaticStartOptIn& intent) {
  if (!optInPromptShown(in.state, intent.attempt)) return in.rejected();
  AppState next = in.state;
  next.recordingPrompt = prompt::None{};
  next.recordingAutomationPreferences.asksBeforeStart = false;
  return TransitionResult::accepted(std::move(next));
}

// Showing the prompt did not touch asksBeforeStart, so declining has nothing to undo beyond
// closing it.
TransitionResult apply(const IntentInput& in, const intent::DeclineAutomaticStartOptIn& intent) {
  if (!optInPromptShown(in.state, intent.attempt)) return in.rejected();
  AppState next = in.state;
  next.recordingPrompt = prompt::None{};
  return TransitionResult::accepted(std::move(next));
}

// Permissions ------------------------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::RequestPermissions&) {
  const AppState& s = in.state;
  // A second request while one is running must not replace permissionOperation, or the id of the
  // first request would be lost.
  if (s.permissions == PermissionsState::requesting) return in.unchanged();
  // Only unknown and denied go on from here.
  if (s.permissions != PermissionsState::unknown && s.permissions != PermissionsState::denied) {
    return in.rejected();
  }
  // The system asks only once; after that only the settings pane can change the answer.
  if (s.microphonePermission != PermissionStatus::notDetermined) {
    // The state is returned as it was: no system request starts, so permissions must not move to
    // requesting. With the microphone already denied, for example, the user is just taken to its
    // settings pane.
    return TransitionResult::accepted(s,
                                      {effect::OpenPermissionSettings{PermissionKind::microphone}});
  }
  const Uuid op = in.context.newUuid();
  AppState next = s;
  next.permissions = PermissionsState::requesting;
  // The same id goes into the state and into the effect, which ties the coming answer to this
  // request.
  next.permissionOperation = op;
  return TransitionResult::accepted(std::move(next), {effect::RequestSystemPermissionsFor{op}});
}

TransitionResult apply(const IntentInput& in, const intent::OpenPermissionSettings& intent) {
  return TransitionResult::accepted(in.state, {effect::OpenPermissionSettings{intent.kind}});
}

TransitionResult apply(const IntentInput& in, const intent::ShowPermissionExplanation&) {
  AppState next = in.state;
  next.permissionExplanation = PermissionExplanationState::visible;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::DismissPermissionExplanation&) {
  // Dismissing needs a visible explanation, while showing one is accepted in every state and may
  // be repeated.
  if (in.state.permissionExplanation != PermissionExplanationState::visible) return in.rejected();
  AppState next = in.state;
  next.permissionExplanation = PermissionExplanationState::hidden;
  return TransitionResult::accepted(std::move(next));
}

// Notifications ----------------------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::RequestNotificationAuthorization&) {
  // The authorization stays notDetermined while the request is running, so the operation field is
  // what keeps a second request out.
  if (in.state.notificationAuthorization != NotificationAuthorizationState::notDetermined ||
      in.state.notificationOperation) {
    return in.rejected();
  }
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  next.notificationOperation = op;
  return TransitionResult::accepted(std::move(next),
                                    {effect::RequestNotificationAuthorization{op}});
}

TransitionResult apply(const IntentInput& in, const intent::DeferNotificationAuthorization&) {
  const AppState& s = in.state;
  // Deferring is possible only in the notification step of onboarding, with the question undecided
  // and no request under way.
  if (s.onboarding != OnboardingState::notificationSetup ||
      s.notificationAuthorization != NotificationAuthorizationState::notDetermined ||
      s.notificationOperation) {
    return in.rejected();
  }
  AppState next = s;
  // Only the deferral is noted. The authorization itself stays notDetermined, so
  // RequestNotificationAuthorization can still be accepted later.
  next.notificationAuthorizationDeferred = true;
  // Onboarding skips the microphone step if that permission is already granted; with any other
  // status, including denied, it goes to microphoneSetup.
  next.onboarding = s.microphonePermission == PermissionStatus::granted
                        ? OnboardingState::ready
                        : OnboardingState::microphoneSetup;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::OpenNotificationSettings&) {
  return TransitionResult::accepted(in.state, {effect::OpenNotificationSettings{}});
}

// Start at login and update ----------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::SetStartAtLogin& intent) {
  if (!in.available()) return in.rejected();
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  // Whatever the user chose, the first registration is settled.
  next.initialLoginRegistrationPending = false;
  // A second change made before the first is answered replaces the id, so the field names the
  // latest request. The chosen value itself travels only in the effect.
  next.startAtLoginOperation = op;
  return TransitionResult::accepted(std::move(next),
                                    {effect::SetStartAtLoginFor{op, intent.enabled}});
}

TransitionResult apply(const IntentInput& in, const intent::DownloadUpdate&) {
  if (!in.available()) return in.rejected();
  // The state stays as it is; the intent only asks for the download.
  return TransitionResult::accepted(in.state, {effect::DownloadUpdate{}});
}

TransitionResult apply(const IntentInput& in, const intent::DeferUpdate&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  // Deferring is purely a state change, with no effect to run.
  next.update = UpdateState::deferred;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::InstallUpdate&) {
  // Gives its own rejection reason, so the caller can tell a blocked installation from the plain
  // rejection used by the other update intents.
  if (!in.available()) return in.rejected(TransitionRejection::updateInstallationBlocked);
  return TransitionResult::accepted(in.state, {effect::InstallUpdate{}});
}

}  // namespace lw::intent_rules
