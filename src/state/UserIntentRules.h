/*
 * Declares one overload of apply per intent type, plus the bundle of inputs they share.
 * transitionOnUserIntent builds that bundle, visits the intent and lets overload resolution pick
 * the rule from the payload's type. The rule reads the state, may ask for the availability verdict
 * and hands back a TransitionResult, which the caller passes through withdrawStaleQuestions before
 * returning it. The dispatcher does not check availability first, so a rule that depends on it has
 * to ask for it. A new intent type needs a declaration here and a definition in one source file.
 */
#pragma once

// The rules of the user-intent transition, one family of intents per source file, so that no
// single file has to compile all 75 intents' rules. Internal to the state machine: everything
// else calls transitionOnUserIntent.

#include "state/AppState.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"
#include "state/UserIntent.h"

namespace lw::intent_rules {

// What every rule sees: the input state, the whole intent (for the availability table) and the
// context that supplies fresh ids and the clocks.
struct IntentInput {
  // The state before the intent. It is const, so a rule reports a change only through the
  // TransitionResult it returns. All three members are references to the arguments of
  // transitionOnUserIntent, so a copy of this struct must not be kept beyond that call, for
  // example in a stored callback.
  const AppState& state;
  // The same intent that a rule gets as its second argument, but still wrapped in UserIntent,
  // because isIntentAvailable takes the wrapped form. A rule reads the fields of its own case from
  // the typed argument and needs no second visit.
  const UserIntent& intent;
  // available() takes its time from context.now, so the verdict is tied to the moment the caller
  // put into the context and not to a clock read inside the rule.
  const TransitionContext& context;

  // The availability table's verdict on this intent in this state.
  bool available() const;
  // Accepts the intent while passing on the input state as the result's state. Use it where the
  // intent is legitimate but there is nothing to change; rejected() carries the same state but
  // reports a refusal.
  TransitionResult unchanged() const { return TransitionResult::accepted(state); }
  // The default reason suits an intent that does not fit the current state; a rule with a more
  // specific reason passes it, and the result still carries the input state.
  TransitionResult rejected(
      TransitionRejection rejection = TransitionRejection::invalidTransition) const {
    // Built from the input state and not from anything the rule has prepared so far, so a rule can
    // refuse halfway through its work without a partial change getting out.
    return TransitionResult::rejected(state, rejection);
  }
};

// Deployment, pairing, disconnect and onboarding.
TransitionResult apply(const IntentInput& in, const intent::SaveDeployment& intent);
// A type of its own beside SaveDeployment, so the visit reaches exactly one of the two rules.
// Whatever both need has to be shared by their definitions, since the dispatcher does not run one
// after the other.
TransitionResult apply(const IntentInput& in, const intent::SaveDeploymentAndBeginPairing& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelDeploymentConnect& intent);
TransitionResult apply(const IntentInput& in, const intent::ConnectOnboarding& intent);
TransitionResult apply(const IntentInput& in, const intent::BeginPairing& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelPairing& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryPairing& intent);
TransitionResult apply(const IntentInput& in, const intent::Disconnect& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryDisconnect& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestLocalDisconnect& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmLocalDisconnect& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelLocalDisconnect& intent);
TransitionResult apply(const IntentInput& in, const intent::ContinueOnboarding& intent);

// Recording, ad-hoc prompts and quit.
TransitionResult apply(const IntentInput& in, const intent::SelectCandidate& intent);
// The dispatcher calls intent_rules::apply by its qualified name, which switches off
// argument-dependent lookup. An overload is therefore found only if it is declared in this
// namespace before the dispatcher's lambda, which is what this header provides; a declaration made
// only in the rule's own source file would not be seen there.
TransitionResult apply(const IntentInput& in, const intent::ConfirmRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestClaim& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestManualRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmAdHocRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::AuthorizeAdHocRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::DeclineManualRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelAdHocRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmMicrophoneStart& intent);
TransitionResult apply(const IntentInput& in, const intent::DeclineMicrophoneStart& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmMicrophoneStop& intent);
TransitionResult apply(const IntentInput& in, const intent::KeepMicrophoneRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::StopRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::FinalizeRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryStop& intent);
// Each retry has its own payload type, so the type alone tells the rule which step is to be
// repeated, with no flag to inspect.
TransitionResult apply(const IntentInput& in, const intent::RetryFinalization& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryUpload& intent);
TransitionResult apply(const IntentInput& in, const intent::AcknowledgeUploaded& intent);
TransitionResult apply(const IntentInput& in, const intent::UseLocalRecordingInstead& intent);
TransitionResult apply(const IntentInput& in, const intent::DismissActionRequired& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestQuit& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmQuit& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelQuit& intent);

// Associated recording.
TransitionResult apply(const IntentInput& in,
                       const intent::RequestAssociatedMeetingContext& intent);
// In a definition the parameter named intent hides the namespace of that name for ordinary use,
// yet intent::SomeType still works in the body, because lookup before :: ignores variables.
TransitionResult apply(const IntentInput& in, const intent::SelectAssociatedMeeting& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelAssociatedSelection& intent);
TransitionResult apply(const IntentInput& in, const intent::AuthorizeAssociatedRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryAssociatedRecordingStart& intent);
TransitionResult apply(const IntentInput& in, const intent::AbandonAssociatedRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::RetryAssociatedAbandon& intent);
TransitionResult apply(const IntentInput& in,
                       const intent::RetryLateAssociatedCreateReconciliation& intent);

// Preferences, permissions, notifications, start at login and update.
TransitionResult apply(const IntentInput& in, const intent::SetMonitorsMicrophoneActivity& intent);
// A payload reaches its rule as a const reference into the visited intent, so a rule that needs a
// value later has to copy it into what it returns.
TransitionResult apply(const IntentInput& in, const intent::SetAskBeforeStartingRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::SetStopDelay& intent);
TransitionResult apply(const IntentInput& in, const intent::SetAskBeforeStoppingRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::SetPlaysNotificationSounds& intent);
TransitionResult apply(const IntentInput& in, const intent::SetUploadsAutomatically& intent);
TransitionResult apply(const IntentInput& in, const intent::SetKeepsRecordingsOfAnyLength& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmAutomaticStartOptIn& intent);
TransitionResult apply(const IntentInput& in, const intent::DeclineAutomaticStartOptIn& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestPermissions& intent);
TransitionResult apply(const IntentInput& in, const intent::OpenPermissionSettings& intent);
TransitionResult apply(const IntentInput& in, const intent::ShowPermissionExplanation& intent);
TransitionResult apply(const IntentInput& in, const intent::DismissPermissionExplanation& intent);
TransitionResult apply(const IntentInput& in,
                       const intent::RequestNotificationAuthorization& intent);
TransitionResult apply(const IntentInput& in, const intent::DeferNotificationAuthorization& intent);
TransitionResult apply(const IntentInput& in, const intent::OpenNotificationSettings& intent);
TransitionResult apply(const IntentInput& in, const intent::SetStartAtLogin& intent);
TransitionResult apply(const IntentInput& in, const intent::DownloadUpdate& intent);
TransitionResult apply(const IntentInput& in, const intent::DeferUpdate& intent);
TransitionResult apply(const IntentInput& in, const intent::InstallUpdate& intent);

// Background uploads and retained recordings.
TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundUpload& intent);
// A declaration without a definition still compiles, and so does the dispatcher; the gap shows up
// only at link time. A payload type with no matching overload fails earlier, when the visiting
// lambda is instantiated.
TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundFinalization& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestDeleteBackup& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteBackup& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelDeleteBackup& intent);
TransitionResult apply(const IntentInput& in, const intent::RequestDeleteFailedRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteFailedRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::CancelDeleteFailedRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::ReprocessRecording& intent);
TransitionResult apply(const IntentInput& in, const intent::ReuploadRecordingSource& intent);
TransitionResult apply(const IntentInput& in, const intent::UploadAllBackgroundRecordings& intent);

}  // namespace lw::intent_rules
