/*
 * Decides whether a user intent may be carried out in a given state, and which retry a background
 * upload row offers. An intent is visited with a short-lived rule object that has one overload per
 * intent type and reads the state without changing it. Answers to questions carry an attempt id,
 * which is compared with the question now shown, so an outdated answer is refused. The time passed
 * in matters only for the stop prompt. Retry offers for upload rows come from one function, used
 * both to test an intent and to build one.
 */
#include "state/IntentAvailability.h"

#include <algorithm>
#include <variant>

#include "core/Check.h"
#include "state/SharedTransitionSteps.h"

namespace lw {

namespace {

using Phase = BackgroundUploadWork::Phase;

template <class Case, class Variant>
bool is(const Variant& value) {
  return std::holds_alternative<Case>(value);
}

// Upload and finalization are retried by different intents, so a row must say which of the two it
// offers.
enum class BackgroundRetry { none, upload, finalization };

// Gives a row at most one kind of retry. Finalization is tested first and would win if a phase
// were ever in both sets.
BackgroundRetry offeredRetry(const BackgroundUploadWork& row, const AppState& state) {
  if (state.connection != ConnectionState::paired) return BackgroundRetry::none;
  // A row whose deletion is being asked about offers no retry meanwhile. An unset id equals no
  // recording id, so without such a question no row is held back.
  if (state.pendingFailedRecordingDeletionID == row.recordingID) return BackgroundRetry::none;
  if (kRetryableFinalizationPhases.contains(row.phase)) return BackgroundRetry::finalization;
  if (kRetryableUploadPhases.contains(row.phase)) return BackgroundRetry::upload;
  return BackgroundRetry::none;
}

// Both the id and the kind must match. A finalization retry for a row that offers an upload retry
// is refused, and so is an id that no row has.
bool offersRetry(const AppState& state, const std::string& id, BackgroundRetry retry) {
  return std::any_of(state.backgroundUploads.begin(), state.backgroundUploads.end(),
                     [&](const BackgroundUploadWork& row) {
                       return row.recordingID == id && offeredRetry(row, state) == retry;
                     });
}

// Reasons the user may dismiss once no protected work is left.
bool isDismissableReason(ActionRequiredReason reason) {
  // Without a default case, a new reason has to be placed deliberately in one of the two groups.
  switch (reason) {
    case ActionRequiredReason::pairingFailed:
    case ActionRequiredReason::claimFailed:
    case ActionRequiredReason::recordingFailed:
    case ActionRequiredReason::unknownExternalOutcome:
    case ActionRequiredReason::serviceUnavailable:
    case ActionRequiredReason::disconnectFailed:
    case ActionRequiredReason::disconnectUnknown:
    case ActionRequiredReason::deploymentInvalid:
    case ActionRequiredReason::pairingCancelled:
    case ActionRequiredReason::pairingDenied:
    case ActionRequiredReason::pairingExpired:
    case ActionRequiredReason::pairingIncompatible:
    case ActionRequiredReason::pairingUnsupported:
    case ActionRequiredReason::pairingSecurityRejected:
    case ActionRequiredReason::pairingCallbackUnavailable:
    case ActionRequiredReason::pairingCallbackUnusable:
    case ActionRequiredReason::pairingUnknown:
    case ActionRequiredReason::associatedContextFailed:
    case ActionRequiredReason::associatedClaimUnknown:
      return true;
    case ActionRequiredReason::finalizationFailed:
    case ActionRequiredReason::finalizationUnknown:
    case ActionRequiredReason::uploadFailed:
    case ActionRequiredReason::localDisconnectFailed:
    case ActionRequiredReason::pairingCredentialPersistenceUnavailable:
    case ActionRequiredReason::pairingRetryRequired:
    case ActionRequiredReason::disconnectRetryRequired:
    // False here does not settle the matter for this reason or for the three cancellation reasons
    // below: DismissActionRequired decides those before it calls this function.
    case ActionRequiredReason::associatedRecordingFailed:
    case ActionRequiredReason::associatedCreateOutcomeUnknown:
    case ActionRequiredReason::associatedCreateRecoveryUnresolved:
    case ActionRequiredReason::associatedCancellationRejected:
    case ActionRequiredReason::associatedCancellationUnknown:
    case ActionRequiredReason::associatedCancelledLocally:
      return false;
  }
  LW_UNREACHABLE("every case is listed");
}

// One overload per intent, so that a new intent cannot compile without its row.
class Availability {
 public:
  // Keeps a reference to the state, so the object must not outlive it. Its one use is a temporary
  // that lasts for a single visit.
  Availability(const AppState& state, ContinuousInstant now) : s_(state), now_(now) {}

  // Pairing, permissions and the claimed recording.
  bool operator()(const intent::BeginPairing&) const {
    // Refused while the launch's restore is unanswered, while a disconnect request is pending and
    // while a pairing waits for its retry. With the address prompt open,
    // SaveDeploymentAndBeginPairing is the way to pair.
    return pairingReadySession() && !s_.bootstrapOperation && !s_.pendingDisconnectOperation &&
           s_.deploymentConnectPrompt == DeploymentConnectPromptState::hidden &&
           !s_.awaitsPairingRetry() && connectable();
  }
  bool operator()(const intent::CancelPairing&) const {
    // The operation id is required as well as the state, because cancelling needs it to name the
    // pairing and its deadline.
    return s_.connection == ConnectionState::pairing && s_.pairingOperation.has_value();
  }
  bool operator()(const intent::ShowPermissionExplanation&) const {
    return s_.permissions == PermissionsState::unknown ||
           s_.permissions == PermissionsState::denied;
  }
  bool operator()(const intent::RequestPermissions&) const { return false; }
  bool operator()(const intent::SelectCandidate& select) const {
    // A candidate without an id is refused in every state. Selecting also needs both the session
    // and the associated capture to be idle, so it cannot replace something already under way.
    return !select.candidate.id.empty() && s_.connection == ConnectionState::paired &&
           s_.permissions == PermissionsState::ready &&
           is<associated::Idle>(s_.associatedCapture) && is<session::Idle>(s_.session);
  }
  // Looks at the session alone. The connection and the permissions are tested at the next step,
  // when the claim is requested.
  bool operator()(const intent::ConfirmRecording&) const {
    return is<session::Candidate>(s_.session);
  }
  bool operator()(const intent::RequestClaim&) const {
    return is<session::Confirming>(s_.session) && s_.connection == ConnectionState::paired &&
           s_.permissions == PermissionsState::ready && is<associated::Idle>(s_.associatedCapture);
  }
  // Depends on the session alone, so losing the connection or a permission does not take away the
  // way to stop.
  bool operator()(const intent::StopRecording&) const { return is<session::Recording>(s_.session); }
  bool operator()(const intent::FinalizeRecording&) const { return false; }

  // Ad-hoc recording.
  bool operator()(const intent::RequestManualRecording&) const {
    // An address prompt in a state other than hidden, saving included, holds back a manual start.
    if (s_.deploymentConnectPrompt != DeploymentConnectPromptState::hidden) return false;
    if (!connectionSettled() || !runtimePrepared()) return false;
    if (s_.onboarding != OnboardingState::ready || !isAtRest(s_.associatedCapture)) return false;
    // A start that failed can be repeated straight from its message, without dismissing it first.
    // Other recording failures, those without a stored start failure, do not qualify.
    return is<session::Idle>(s_.session) ||
           (isActionRequired(s_.session, ActionRequiredReason::recordingFailed) &&
            s_.localRecordingStartFailure.has_value());
  }
  // Capture permission is required from here on, whereas the manual request above does not test
  // it.
  bool operator()(const intent::ConfirmAdHocRecording&) const {
    return connectionSettled() && runtimePrepared() && allowsCapture(s_.permissions) &&
           isAtRest(s_.associatedCapture) && is<session::AdHocCandidate>(s_.session);
  }
  bool operator()(const intent::AuthorizeAdHocRecording& answer) const {
    return connectionSettled() && runtimePrepared() && allowsCapture(s_.permissions) &&
           isAtRest(s_.associatedCapture) &&
           s_.recordingPrompt == RecordingPromptState{prompt::ConfirmManualStart{answer.attempt}} &&
           is<session::AdHocConfirming>(s_.session);
  }
  // Asks for less than the authorization: the question can still be declined after the connection,
  // the runtime or a permission has changed.
  bool operator()(const intent::DeclineManualRecording& answer) const {
    return s_.recordingPrompt == RecordingPromptState{prompt::ConfirmManualStart{answer.attempt}} &&
           is<session::AdHocConfirming>(s_.session);
  }
  // Also backs out of a meeting candidate: nothing is claimed before the claim request, and no
  // other intent leaves those two states once the claim cannot be requested.
  bool operator()(const intent::CancelAdHocRecording&) const {
    return is<session::AdHocPreparing>(s_.session) || is<session::AdHocCandidate>(s_.session) ||
           is<session::AdHocConfirming>(s_.session) || is<session::Candidate>(s_.session) ||
           is<session::Confirming>(s_.session);
  }

  // Onboarding and notifications.
  bool operator()(const intent::ContinueOnboarding&) const {
    // Each setup step is held back only by its own unfinished operation. The connection step can
    // be continued while unpaired, but not during a pairing.
    switch (s_.onboarding) {
      case OnboardingState::microphoneSetup:
        return !s_.permissionOperation;
      case OnboardingState::notificationSetup:
        return !s_.notificationOperation;
      case OnboardingState::murmletSetup:
        return s_.connection != ConnectionState::pairing;
      case OnboardingState::checking:
      case OnboardingState::ready:
        return false;
    }
    LW_UNREACHABLE("every case is listed");
  }
  // Tests the connection and both operations, because the save started by this intent leads on to
  // a pairing.
  bool operator()(const intent::ConnectOnboarding&) const {
    return s_.onboarding == OnboardingState::murmletSetup && connectable() &&
           !s_.deploymentOperation && !s_.pairingOperation;
  }
  bool operator()(const intent::RequestNotificationAuthorization&) const {
    return s_.notificationAuthorization == NotificationAuthorizationState::notDetermined &&
           !s_.notificationOperation;
  }
  // Narrower than the request above: putting the decision off has a meaning only in the onboarding
  // step that asks for it.
  bool operator()(const intent::DeferNotificationAuthorization&) const {
    return s_.onboarding == OnboardingState::notificationSetup &&
           s_.notificationAuthorization == NotificationAuthorizationState::notDetermined &&
           !s_.notificationOperation;
  }
  bool operator()(const intent::OpenNotificationSettings&) const { return true; }

  // Recording automation preferences and prompts.
  bool operator()(const intent::SetMonitorsMicrophoneActivity&) const { return true; }
  bool operator()(const intent::SetAskBeforeStartingRecording&) const { return true; }
  bool operator()(const intent::SetStopDelay&) const { return true; }
  bool operator()(const intent::SetAskBeforeStoppingRecording&) const { return true; }
  bool operator()(const intent::SetPlaysNotificationSounds&) const { return true; }
  bool operator()(const intent::SetUploadsAutomatically&) const { return true; }
  bool operator()(const intent::SetKeepsRecordingsOfAnyLength&) const { return true; }
  // Confirming and declining have the same condition, since both only need their own question to
  // be showing.
  bool operator()(const intent::ConfirmAutomaticStartOptIn& answer) const {
    return s_.recordingPrompt ==
           RecordingPromptState{prompt::ConfirmAutomaticStartOptIn{answer.attempt}};
  }
  bool operator()(const intent::DeclineAutomaticStartOptIn& answer) const {
    return s_.recordingPrompt ==
           RecordingPromptState{prompt::ConfirmAutomaticStartOptIn{answer.attempt}};
  }
  // The transition also needs the start to be possible still: a permission lost while the
  // question was shown would otherwise offer an answer that is then refused.
  bool operator()(const intent::ConfirmMicrophoneStart& answer) const {
    return s_.recordingPrompt == RecordingPromptState{prompt::ConfirmStart{answer.attempt}} &&
           s_.recordingAutomationPreferences.monitorsMicrophoneActivity &&
           isActive(s_.microphoneActivity) && canOfferAdHocRecording(s_);
  }
  // Compares the attempt id only. Monitoring, microphone activity and the possibility of a start
  // matter for confirming, not for declining.
  bool operator()(const intent::DeclineMicrophoneStart& answer) const {
    return attempt(s_.recordingPrompt) == answer.attempt;
  }
  bool operator()(const intent::ConfirmMicrophoneStop& answer) const {
    return stopPromptAnswerable(answer.attempt);
  }
  bool operator()(const intent::KeepMicrophoneRecording& answer) const {
    return stopPromptAnswerable(answer.attempt);
  }

  // Associated recording.
  bool operator()(const intent::RequestAssociatedMeetingContext&) const {
    return runtimePrepared() && s_.connection == ConnectionState::paired &&
           allowsCapture(s_.permissions) && is<associated::Idle>(s_.associatedCapture) &&
           is<session::Idle>(s_.session);
  }
  bool operator()(const intent::SelectAssociatedMeeting& select) const {
    // Rules out negative indexes before the upper bound is tested.
    if (select.index < 0) return false;
    const auto* selecting = std::get_if<associated::Selecting>(&s_.associatedCapture);
    if (selecting == nullptr) return false;
    const auto& context = selecting->context;
    // The recommendation, if there is one, counts as one choice beside the alternatives. With a
    // recommendation and two alternatives there are three choices, so index 2 is accepted and 3 is
    // refused. With neither, the count is zero and no index passes.
    const auto choices =
        static_cast<std::int64_t>((context.recommendation ? 1 : 0) + context.alternatives.size());
    return select.index < choices;
  }
  // The connection and the permissions are tested again here, since they may have changed since
  // the context was requested.
  bool operator()(const intent::AuthorizeAssociatedRecording&) const {
    return s_.connection == ConnectionState::paired && allowsCapture(s_.permissions) &&
           is<associated::Confirming>(s_.associatedCapture);
  }
  // Covers the flow up to and including its preparation. Once the capture is active,
  // AbandonAssociatedRecording takes over.
  bool operator()(const intent::CancelAssociatedSelection&) const {
    const auto& flow = s_.associatedCapture;
    return is<associated::LoadingContext>(flow) || is<associated::Selecting>(flow) ||
           is<associated::Confirming>(flow) || is<associated::Preparing>(flow);
  }
  bool operator()(const intent::RetryAssociatedRecordingStart&) const {
    // Pairing again sets the session idle while the create's outcome is still unknown: the retry
    // is the only way on from there.
    return (is<session::Idle>(s_.session) ||
            isActionRequired(s_.session, ActionRequiredReason::associatedCreateOutcomeUnknown)) &&
           is<associated::CreateOutcomeUnknown>(s_.associatedCapture);
  }
  // Also from an idle session, as useLocalRecordingInstead below.
  bool operator()(const intent::RetryLateAssociatedCreateReconciliation&) const {
    const auto& flow = s_.associatedCapture;
    // Both the session and the flow must fit. While a reconciliation is still pending, the retry
    // is not offered.
    return (is<session::Idle>(s_.session) ||
            isActionRequired(s_.session, ActionRequiredReason::associatedCreateRecoveryUnresolved)) &&
           (is<associated::LateCreateReconciliationRejected>(flow) ||
            is<associated::LateCreateReconciliationUnknown>(flow));
  }
  bool operator()(const intent::AbandonAssociatedRecording&) const {
    return is<associated::Active>(s_.associatedCapture) && is<session::Recording>(s_.session);
  }
  // Follows an abandon whose outcome is unknown. The recording must still be running, as for the
  // abandon itself.
  bool operator()(const intent::RetryAssociatedAbandon&) const {
    return is<associated::CancellationUnknown>(s_.associatedCapture) &&
           is<session::Recording>(s_.session);
  }
  bool operator()(const intent::UseLocalRecordingInstead&) const {
    const auto& flow = s_.associatedCapture;
    // Pairing again, or answering a question that was open when the create was reported, leaves
    // the session idle while the create stays unresolved; the choices must stay offered there,
    // or associated recording is gone until the next launch.
    return (is<session::Idle>(s_.session) ||
            isActionRequired(s_.session, ActionRequiredReason::associatedCreateRecoveryUnresolved)) &&
           (is<associated::CreateRecoveryBlocked>(flow) ||
            is<associated::LateCreateReconciliationPending>(flow) ||
            is<associated::LateCreateReconciliationRejected>(flow) ||
            is<associated::LateCreateReconciliationUnknown>(flow));
  }

  // Update, disconnect and quit.
  bool operator()(const intent::DownloadUpdate&) const {
    return s_.update == UpdateState::available;
  }
  // Putting off is possible at each of the three stages, while downloading is offered only at the
  // first.
  bool operator()(const intent::DeferUpdate&) const {
    return s_.update == UpdateState::available || s_.update == UpdateState::downloaded ||
           s_.update == UpdateState::installable;
  }
  // Installing waits for an idle session and for the end of protected work, so it is not offered
  // during a recording or while recordings still need protection.
  bool operator()(const intent::InstallUpdate&) const {
    return (s_.update == UpdateState::downloaded || s_.update == UpdateState::installable) &&
           is<session::Idle>(s_.session) && s_.protectedWork == ProtectedWorkState::none;
  }
  bool operator()(const intent::Disconnect&) const {
    if (s_.connection != ConnectionState::paired) return false;
    // A kept request is retried from its question. Once another outcome has taken that
    // question's place in the session, disconnecting again repeats the kept request.
    if (s_.pendingDisconnectOperation && disconnectRetryRequired()) return false;
    // An associated flow has to return to idle before the connection it uses may be given up.
    if (!is<associated::Idle>(s_.associatedCapture)) return false;
    if (is<session::Idle>(s_.session) || is<session::Uploaded>(s_.session)) return true;
    // Protected work matters only in an action-required session. From an idle or uploaded session
    // the disconnect is offered without looking at it.
    return is<session::ActionRequired>(s_.session) && s_.protectedWork == ProtectedWorkState::none;
  }
  // The local way is offered only after a disconnect has ended in one of the two retry reasons,
  // and not while an attempt is running or the question is already open.
  bool operator()(const intent::RequestLocalDisconnect&) const {
    return s_.connection == ConnectionState::paired && !s_.disconnectOperation &&
           !s_.localDisconnectConfirmationRequired && disconnectRetryRequired();
  }
  bool operator()(const intent::ConfirmLocalDisconnect&) const { return localDisconnectAwaited(); }
  bool operator()(const intent::CancelLocalDisconnect&) const { return localDisconnectAwaited(); }
  bool operator()(const intent::RequestQuit&) const { return false; }
  bool operator()(const intent::ConfirmQuit&) const { return false; }
  bool operator()(const intent::CancelQuit&) const { return false; }

  // Acknowledgements and retries.
  bool operator()(const intent::AcknowledgeUploaded&) const {
    return is<session::Uploaded>(s_.session);
  }
  bool operator()(const intent::DismissActionRequired&) const {
    // A notice can be dismissed whatever the session is, so this comes before the session is
    // examined.
    if (s_.associatedCaptureNotice) return true;
    const auto* required = std::get_if<session::ActionRequired>(&s_.session);
    if (required == nullptr) return false;
    // These two reasons can be dismissed unconditionally, ahead of the general list, which answers
    // false for the second.
    if (required->reason == ActionRequiredReason::recordingFailed ||
        required->reason == ActionRequiredReason::associatedRecordingFailed) {
      return true;
    }
    // An abandoned associated recording leaves nothing for the user to do once its cancellation
    // has settled, and every way on needs the session idle again.
    if (required->reason == ActionRequiredReason::associatedCancellationRejected ||
        required->reason == ActionRequiredReason::associatedCancellationUnknown ||
        required->reason == ActionRequiredReason::associatedCancelledLocally) {
      // Until the associated flow is idle its cancellation has not settled, and the message stays.
      return is<associated::Idle>(s_.associatedCapture);
    }
    // Dismissing only sets the session idle: protected recordings stay in the spool and the
    // background rows, so protected work must not keep the user in a state with no way out.
    return isDismissableReason(required->reason);
  }
  bool operator()(const intent::DismissPermissionExplanation&) const { return false; }
  // The retries of stop, finalization and upload need protected work to exist, the reverse of
  // installing an update.
  bool operator()(const intent::RetryStop&) const {
    return is<session::StopRecovery>(s_.session) && workProtected();
  }
  bool operator()(const intent::RetryFinalization&) const {
    return (isActionRequired(s_.session, ActionRequiredReason::finalizationFailed) ||
            isActionRequired(s_.session, ActionRequiredReason::finalizationUnknown)) &&
           workProtected();
  }
  bool operator()(const intent::RetryUpload&) const {
    return isActionRequired(s_.session, ActionRequiredReason::uploadFailed) && workProtected();
  }
  // The pending id is required because the retry sends the same request again. A failed local
  // disconnect also leads here if a server request was kept.
  bool operator()(const intent::RetryDisconnect&) const {
    return s_.connection == ConnectionState::paired && s_.pendingDisconnectOperation.has_value() &&
           disconnectRetryRequired();
  }
  // A connection loss reported meanwhile (an upload still under way) leaves the connection
  // revoked or awaiting sign-in rather than unpaired; the retry is the one way to pair from there.
  bool operator()(const intent::RetryPairing&) const {
    return connectable() && s_.awaitsPairingRetry();
  }

  // Background uploads.
  bool operator()(const intent::UploadAllBackgroundRecordings&) const {
    // With no rows, or none that offers a retry, the answer is false. One retryable row is enough.
    return std::any_of(s_.backgroundUploads.begin(), s_.backgroundUploads.end(),
                       [&](const BackgroundUploadWork& row) {
                         return offeredRetry(row, s_) != BackgroundRetry::none;
                       });
  }
  bool operator()(const intent::RetryBackgroundUpload& retry) const {
    return offersRetry(s_, retry.recordingID, BackgroundRetry::upload);
  }
  bool operator()(const intent::RetryBackgroundFinalization& retry) const {
    return offersRetry(s_, retry.recordingID, BackgroundRetry::finalization);
  }
  bool operator()(const intent::RequestDeleteBackup& request) const {
    // One deletion question at a time: an open question blocks the request for the other backups
    // too, not just for its own row.
    return !s_.pendingBackupDeletionID &&
           hasDeletableBackup(s_.backgroundUploads, request.recordingID);
  }
  bool operator()(const intent::ConfirmDeleteBackup&) const { return false; }
  bool operator()(const intent::CancelDeleteBackup&) const { return false; }
  bool operator()(const intent::RequestDeleteFailedRecording& request) const {
    // Has its own pending id, so an open question about a backup does not block this one.
    return !s_.pendingFailedRecordingDeletionID &&
           hasDeletableFailedRecording(s_.backgroundUploads, request.recordingID);
  }
  bool operator()(const intent::ConfirmDeleteFailedRecording&) const { return false; }
  bool operator()(const intent::CancelDeleteFailedRecording&) const { return false; }
  bool operator()(const intent::ReprocessRecording& request) const {
    // Both server-side repairs, this one and the source upload below, need a paired connection in
    // addition to a suitable row.
    return s_.connection == ConnectionState::paired &&
           canReprocessRecording(s_.backgroundUploads, request.recordingID);
  }
  bool operator()(const intent::ReuploadRecordingSource& request) const {
    return s_.connection == ConnectionState::paired &&
           canReuploadRecordingSource(s_.backgroundUploads, request.recordingID);
  }

  // Deployment and system settings.
  bool operator()(const intent::SaveDeployment&) const {
    // The address may change only while nothing depends on it: not during a save or a pairing, and
    // not while a disconnect or a pairing retry is outstanding.
    return connectable() && !s_.deploymentOperation && !s_.pairingOperation &&
           !s_.pendingDisconnectOperation && !s_.awaitsPairingRetry();
  }
  bool operator()(const intent::SaveDeploymentAndBeginPairing&) const {
    // Never available together with BeginPairing: this one needs the prompt to be shown, the other
    // needs it hidden. While the prompt is saving, neither is available.
    return pairingReadySession() && promptShown() && !s_.deploymentOperation &&
           !s_.pairingOperation && !s_.pendingDisconnectOperation && !s_.bootstrapOperation &&
           !s_.awaitsPairingRetry() && connectable();
  }
  bool operator()(const intent::CancelDeploymentConnect&) const { return promptShown(); }
  // A change waits for the answer to the one before, so two registrations are not under way at
  // once.
  bool operator()(const intent::SetStartAtLogin&) const { return !s_.startAtLoginOperation; }
  bool operator()(const intent::OpenPermissionSettings&) const { return false; }

 private:
  // Settled does not mean connected. Unpaired and revoked pass too, which is why an ad-hoc
  // recording needs no pairing.
  bool connectionSettled() const {
    return s_.connection != ConnectionState::pairing &&
           s_.connection != ConnectionState::disconnecting;
  }
  bool connectable() const {
    return s_.connection == ConnectionState::unpaired ||
           s_.connection == ConnectionState::revoked ||
           s_.connection == ConnectionState::authRequired;
  }
  // These sessions have no recording, stop or upload in progress that a pairing could interrupt.
  bool pairingReadySession() const {
    return is<session::ActionRequired>(s_.session) || is<session::Idle>(s_.session) ||
           is<session::Uploaded>(s_.session);
  }
  bool runtimePrepared() const {
    return s_.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared;
  }
  bool workProtected() const { return s_.protectedWork == ProtectedWorkState::protected_; }
  // Invalid counts as shown so that a refused address can be corrected. Saving and hidden do not
  // count.
  bool promptShown() const {
    return s_.deploymentConnectPrompt == DeploymentConnectPromptState::visible ||
           s_.deploymentConnectPrompt == DeploymentConnectPromptState::invalid;
  }
  // Both reasons leave a disconnect unfinished, so the server retry and the local way are offered
  // for either.
  bool disconnectRetryRequired() const {
    return isActionRequired(s_.session, ActionRequiredReason::disconnectRetryRequired) ||
           isActionRequired(s_.session, ActionRequiredReason::localDisconnectFailed);
  }
  // The question can be answered only while paired and with no attempt running; otherwise
  // confirming could start a second disconnect beside the first.
  bool localDisconnectAwaited() const {
    return s_.localDisconnectConfirmationRequired && s_.connection == ConnectionState::paired &&
           !s_.disconnectOperation;
  }
  // The only rule that reads the clock. Besides the matching question it needs the recording to be
  // still running and the microphone to have gone quiet recently, so the same state can lose this
  // answer as time passes.
  bool stopPromptAnswerable(const Uuid& attempt) const {
    return s_.recordingPrompt == RecordingPromptState{prompt::ConfirmStop{attempt}} &&
           s_.isRecordingSystemMix() && s_.microphoneWentQuietRecently(now_);
  }

  const AppState& s_;
  ContinuousInstant now_;
};

}  // namespace

// The visit selects the overload for the intent's type. The state is only read, so asking has no
// effect on it.
bool isIntentAvailable(const UserIntent& intent, const AppState& state, ContinuousInstant now) {
  return intent.visit(Availability(state, now));
}

// Builds the retry from the same decision that the availability check uses. For a row in the given
// state, the returned intent is therefore available in that state.
std::optional<UserIntent> backgroundIntent(const BackgroundUploadWork& row, const AppState& state) {
  switch (offeredRetry(row, state)) {
    case BackgroundRetry::finalization:
      return UserIntent{intent::RetryBackgroundFinalization{row.recordingID}};
    case BackgroundRetry::upload:
      return UserIntent{intent::RetryBackgroundUpload{row.recordingID}};
    // Leaves the switch for the empty result, which tells the caller that the row has no retry to
    // offer.
    case BackgroundRetry::none:
      break;
  }
  return std::nullopt;
}

}  // namespace lw
