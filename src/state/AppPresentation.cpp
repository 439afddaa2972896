#include "state/AppPresentation.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "state/IntentAvailability.h"

namespace lw {

namespace {

using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;

// The session's case without its payload, so that the tables below are switches the compiler
// checks for completeness.
enum class Session {
  idle,
  candidate,
  confirming,
  claiming,
  recording,
  stopping,
  stopRecovery,
  finalizing,
  uploading,
  uploaded,
  actionRequired,
  adHocCandidate,
  adHocConfirming,
  adHocPreparing,
};

struct SessionCaseOf {
  Session operator()(const session::Idle&) const { return Session::idle; }
  Session operator()(const session::Candidate&) const { return Session::candidate; }
  Session operator()(const session::Confirming&) const { return Session::confirming; }
  Session operator()(const session::Claiming&) const { return Session::claiming; }
  Session operator()(const session::Recording&) const { return Session::recording; }
  Session operator()(const session::Stopping&) const { return Session::stopping; }
  Session operator()(const session::StopRecovery&) const { return Session::stopRecovery; }
  Session operator()(const session::Finalizing&) const { return Session::finalizing; }
  Session operator()(const session::Uploading&) const { return Session::uploading; }
  Session operator()(const session::Uploaded&) const { return Session::uploaded; }
  Session operator()(const session::ActionRequired&) const { return Session::actionRequired; }
  Session operator()(const session::AdHocCandidate&) const { return Session::adHocCandidate; }
  Session operator()(const session::AdHocConfirming&) const { return Session::adHocConfirming; }
  Session operator()(const session::AdHocPreparing&) const { return Session::adHocPreparing; }
};

struct KeyPair {
  std::string_view titleKey;
  std::string_view detailKey;
};

// Facts about the state that several of the tables below ask.
struct Facts {
  explicit Facts(const AppState& s)
      : state(s),
        session(std::visit(SessionCaseOf{}, s.session)),
        hasNotice(s.associatedCaptureNotice.has_value()),
        idleWithNotice(session == Session::idle && hasNotice),
        // A restore still open (waiting for the keyring, say) may well find a connection: nothing
        // asks to pair meanwhile.
        connectable((s.connection == ConnectionState::unpaired && !s.bootstrapOperation) ||
                    s.connection == ConnectionState::revoked ||
                    s.connection == ConnectionState::authRequired),
        bothTracksHealthy(s.trackHealth.microphone == TrackStatus::healthy &&
                          s.trackHealth.system == TrackStatus::healthy) {}

  Reason reason() const { return std::get<session::ActionRequired>(state.session).reason; }

  const AppState& state;
  Session session;
  bool hasNotice;
  bool idleWithNotice;
  bool connectable;
  bool bothTracksHealthy;
};

// Only the two stop-prompt answers depend on the instant, and neither is ever offered here, so
// the presentation needs no clock.
bool available(const UserIntent& intent, const AppState& state) {
  return isIntentAvailable(intent, state, ContinuousInstant{});
}

MenuActionPresentation action(UserIntent intent, std::string_view titleKey,
                              std::string_view hintKey) {
  return MenuActionPresentation{std::move(intent), std::string(titleKey), std::string(hintKey)};
}

// Several reasons share one pair of texts.
KeyPair reasonKeys(Reason reason) {
  switch (reason) {
    case Reason::pairingFailed:
    case Reason::pairingUnknown:
      return {"headline.pairingFailed", "detail.pairingFailed"};
    case Reason::claimFailed:
    case Reason::associatedContextFailed:
      return {"headline.claimFailed", "detail.claimFailed"};
    case Reason::recordingFailed:
    case Reason::associatedRecordingFailed:
      return {"headline.recordingFailed", "detail.recordingFailed"};
    case Reason::finalizationFailed:
      return {"headline.finalizationFailed", "detail.finalizationFailed"};
    case Reason::finalizationUnknown:
    case Reason::unknownExternalOutcome:
    case Reason::associatedClaimUnknown:
    case Reason::associatedCreateOutcomeUnknown:
    case Reason::associatedCancellationUnknown:
      break;
    case Reason::uploadFailed:
      return {"headline.uploadFailed", "detail.uploadFailed"};
    case Reason::serviceUnavailable:
      return {"headline.serviceUnavailable", "detail.serviceUnavailable"};
    case Reason::disconnectFailed:
      return {"headline.disconnectFailed", "detail.disconnectFailed"};
    case Reason::disconnectUnknown:
    case Reason::disconnectRetryRequired:
      return {"headline.disconnectUnknown", "detail.disconnectUnknown"};
    case Reason::localDisconnectFailed:
      return {"headline.localDisconnectFailed", "detail.localDisconnectFailed"};
    case Reason::deploymentInvalid:
      return {"headline.deploymentInvalid", "detail.deploymentInvalid"};
    case Reason::pairingCancelled:
    case Reason::pairingDenied:
    case Reason::pairingExpired:
      return {"headline.pairingInterrupted", "detail.pairingInterrupted"};
    case Reason::pairingIncompatible:
    case Reason::pairingUnsupported:
      return {"headline.pairingIncompatible", "detail.pairingIncompatible"};
    case Reason::pairingSecurityRejected:
      return {"headline.pairingSecurityRejected", "detail.pairingSecurityRejected"};
    case Reason::pairingCallbackUnavailable:
      return {"headline.pairingCallbackUnavailable", "detail.pairingCallbackUnavailable"};
    case Reason::pairingCallbackUnusable:
      return {"headline.pairingCallbackUnusable", "detail.pairingCallbackUnusable"};
    case Reason::pairingCredentialPersistenceUnavailable:
      return {"headline.pairingCredentialPersistenceUnavailable",
              "detail.pairingCredentialPersistenceUnavailable"};
    case Reason::pairingRetryRequired:
      return {"headline.pairingRetryRequired", "detail.pairingRetryRequired"};
    case Reason::associatedCreateRecoveryUnresolved:
      return {"headline.associatedRecoveryBlocked", "detail.associatedRecoveryBlocked"};
    case Reason::associatedCancellationRejected:
      return {"headline.associatedCancellationRejected", "detail.associatedCancellationRejected"};
    case Reason::associatedCancelledLocally:
      return {"headline.associatedCancelledLocally", "detail.associatedCancelledLocally"};
  }
  return {"headline.unknownExternalOutcome", "detail.unknownExternalOutcome"};
}

// The reason whose texts a notice borrows.
Reason noticeReason(AssociatedCaptureNotice notice) {
  switch (notice) {
    case AssociatedCaptureNotice::contextFailed:
      return Reason::associatedContextFailed;
    case AssociatedCaptureNotice::recordingStartFailed:
      return Reason::associatedRecordingFailed;
    case AssociatedCaptureNotice::claimOutcomeUnknown:
      break;
  }
  return Reason::associatedClaimUnknown;
}

std::string_view localFailureDetailKey(LocalRecordingStartFailure failure) {
  switch (failure) {
    case LocalRecordingStartFailure::connectionChanged:
      return "detail.localRecordingFailure.connectionChanged";
    case LocalRecordingStartFailure::storageUnavailable:
      return "detail.localRecordingFailure.storageUnavailable";
    case LocalRecordingStartFailure::captureUnavailable:
      return "detail.localRecordingFailure.captureUnavailable";
    case LocalRecordingStartFailure::runtimeUnavailable:
      return "detail.localRecordingFailure.runtimeUnavailable";
    case LocalRecordingStartFailure::unknown:
      break;
  }
  return "detail.localRecordingFailure.unknown";
}

std::string_view iconFor(const Facts& f) {
  if (f.idleWithNotice) return "exclamationmark.triangle";
  switch (f.session) {
    case Session::candidate:
    case Session::confirming:
    case Session::idle:
    case Session::adHocCandidate:
    case Session::adHocConfirming:
      return "circle";
    case Session::claiming:
      return "lock.shield";
    case Session::recording:
      return "record.circle";
    case Session::stopping:
    case Session::stopRecovery:
      return "stop.circle";
    case Session::uploading:
      return "arrow.up.circle";
    case Session::actionRequired:
      return "exclamationmark.triangle";
    case Session::adHocPreparing:
      return "gearshape";
    case Session::finalizing:
      return "externaldrive.badge.checkmark";
    case Session::uploaded:
      break;
  }
  return "checkmark.circle";
}

PresentationTone toneFor(const Facts& f) {
  const AppState& s = f.state;
  if (f.idleWithNotice) return PresentationTone::critical;
  const bool readyForRecording =
      s.onboarding == OnboardingState::ready && s.connection == ConnectionState::paired &&
      f.session == Session::idle && std::holds_alternative<associated::Idle>(s.associatedCapture) &&
      !f.hasNotice;
  if (readyForRecording) return PresentationTone::positive;
  switch (f.session) {
    case Session::candidate:
    case Session::confirming:
    case Session::idle:
    case Session::adHocCandidate:
    case Session::adHocConfirming:
      return PresentationTone::neutral;
    case Session::claiming:
    case Session::uploading:
    case Session::adHocPreparing:
    case Session::finalizing:
      return PresentationTone::accent;
    case Session::recording:
      return f.bothTracksHealthy ? PresentationTone::positive : PresentationTone::warning;
    case Session::stopping:
    case Session::stopRecovery:
      return PresentationTone::warning;
    case Session::actionRequired:
      return PresentationTone::critical;
    case Session::uploaded:
      break;
  }
  return PresentationTone::positive;
}

KeyPair idleKeys(const AppState& s) {
  const bool paired = s.connection == ConnectionState::paired;
  const bool prepared =
      s.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared;
  const bool monitoring = s.recordingAutomationPreferences.monitorsMicrophoneActivity;
  KeyPair keys{"headline.idle", "detail.idle"};
  if (paired || prepared) {
    keys.titleKey =
        monitoring ? "headline.monitoringMicrophone" : "headline.microphoneMonitoringDisabled";
  }
  if (paired) {
    keys.detailKey = monitoring ? "detail.readyToRecord" : "detail.microphoneMonitoringDisabled";
  } else if (s.connectionRestoreAwaitsKeychain) {
    keys.detailKey = "detail.awaitingKeychain";
  } else if (prepared) {
    // Without a deployment only local recordings are possible, monitored or not.
    keys.detailKey = "detail.localRecording";
  }
  return keys;
}

KeyPair headlineFor(const Facts& f) {
  const AppState& s = f.state;
  if (f.idleWithNotice) return reasonKeys(noticeReason(*s.associatedCaptureNotice));
  switch (f.session) {
    case Session::adHocCandidate:
      if (allowsCapture(s.permissions)) return {"headline.candidate", "detail.candidate"};
      return {"headline.permissionRequired", "detail.permissionRequired"};
    case Session::idle:
      if (s.onboarding != OnboardingState::ready) {
        return {"headline.setupRequired", "detail.setupRequired"};
      }
      return idleKeys(s);
    case Session::candidate:
      return {"headline.candidate", "detail.candidate"};
    case Session::confirming:
    case Session::adHocConfirming:
      return {"headline.confirming", "detail.confirming"};
    case Session::claiming:
      return {"headline.claiming", "detail.claiming"};
    case Session::recording:
      return {"headline.recording",
              f.bothTracksHealthy ? "detail.recording" : "detail.recording.partial"};
    case Session::stopping:
      return {"headline.stopping", "detail.stopping"};
    case Session::stopRecovery:
      return {"headline.stopRecovery", "detail.stopRecovery"};
    case Session::uploading:
      return {"headline.uploading", "detail.uploading"};
    case Session::actionRequired: {
      KeyPair keys = reasonKeys(f.reason());
      if (f.reason() == Reason::recordingFailed && s.localRecordingStartFailure) {
        keys.detailKey = localFailureDetailKey(*s.localRecordingStartFailure);
      }
      return keys;
    }
    case Session::adHocPreparing:
      return {"headline.preparing", "detail.preparing"};
    case Session::finalizing:
      return {"headline.finalizing", "detail.finalizing"};
    case Session::uploaded:
      break;
  }
  return {"headline.uploaded", "detail.uploaded"};
}

std::string_view connectionValueKey(ConnectionState connection) {
  switch (connection) {
    case ConnectionState::unpaired:
      return "connection.unpaired";
    case ConnectionState::pairing:
      return "connection.pairing";
    case ConnectionState::paired:
      return "connection.paired";
    case ConnectionState::disconnecting:
      return "connection.disconnecting";
    case ConnectionState::revoked:
      return "connection.revoked";
    case ConnectionState::authRequired:
      break;
  }
  return "connection.authRequired";
}

// Until the launch's restore has answered, an installation is not known to be unpaired.
std::string_view connectionDimensionKey(const AppState& s) {
  if (s.connection == ConnectionState::unpaired && s.bootstrapOperation) {
    return s.connectionRestoreAwaitsKeychain ? "connection.awaitingKeychain" : "connection.restoring";
  }
  return connectionValueKey(s.connection);
}

std::string_view permissionsValueKey(PermissionsState permissions) {
  switch (permissions) {
    case PermissionsState::unknown:
      return "permissions.unknown";
    case PermissionsState::requesting:
      return "permissions.requesting";
    case PermissionsState::awaitingApplicationAudioEvidence:
      return "permissions.awaitingApplicationAudioEvidence";
    case PermissionsState::ready:
      return "permissions.ready";
    case PermissionsState::denied:
      break;
  }
  return "permissions.denied";
}

std::string_view sessionValueKey(Session session) {
  switch (session) {
    case Session::candidate:
    case Session::adHocCandidate:
      return "session.candidate";
    case Session::confirming:
    case Session::adHocConfirming:
      return "session.confirming";
    case Session::claiming:
    case Session::adHocPreparing:
      return "session.preparing";
    case Session::recording:
      return "session.recording";
    case Session::stopping:
    case Session::stopRecovery:
      return "session.stopping";
    case Session::uploading:
      return "session.uploading";
    case Session::actionRequired:
      return "session.actionRequired";
    case Session::idle:
      return "session.idle";
    case Session::finalizing:
      return "session.finalizing";
    case Session::uploaded:
      break;
  }
  return "session.uploaded";
}

std::string_view updateValueKey(UpdateState update) {
  switch (update) {
    case UpdateState::none:
      return "update.none";
    case UpdateState::available:
      return "update.available";
    case UpdateState::downloaded:
      return "update.downloaded";
    case UpdateState::deferred:
      return "update.deferred";
    case UpdateState::installable:
      return "update.installable";
    case UpdateState::managedByIT:
      break;
  }
  return "update.managedByIT";
}

std::string_view microphoneActivityValueKey(const AppState& s) {
  if (!s.recordingAutomationPreferences.monitorsMicrophoneActivity) {
    return "microphoneActivity.disabled";
  }
  if (std::holds_alternative<microphone_activity::Active>(s.microphoneActivity)) {
    return "microphoneActivity.active";
  }
  if (std::holds_alternative<microphone_activity::Inactive>(s.microphoneActivity)) {
    return "microphoneActivity.inactive";
  }
  return "microphoneActivity.unavailable";
}

}  // namespace

std::string_view trackValueKey(TrackStatus status) {
  switch (status) {
    case TrackStatus::unknown:
      return "track.unknown";
    case TrackStatus::healthy:
      return "track.healthy";
    case TrackStatus::degraded:
      return "track.degraded";
    case TrackStatus::failed:
      break;
  }
  return "track.failed";
}

std::string_view permissionStatusValueKey(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::notDetermined:
      return "permissionStatus.notDetermined";
    case PermissionStatus::granted:
      return "permissionStatus.granted";
    case PermissionStatus::denied:
      return "permissionStatus.denied";
    case PermissionStatus::unavailable:
      break;
  }
  return "permissionStatus.unavailable";
}

std::string_view startAtLoginValueKey(StartAtLoginStatus status) {
  switch (status) {
    case StartAtLoginStatus::disabled:
      return "startAtLogin.disabled";
    case StartAtLoginStatus::enabled:
      return "startAtLogin.enabled";
    case StartAtLoginStatus::requiresApproval:
      return "startAtLogin.requiresApproval";
    case StartAtLoginStatus::unavailable:
      break;
  }
  return "startAtLogin.unavailable";
}

std::string_view notificationValueKey(NotificationAuthorizationState state) {
  switch (state) {
    case NotificationAuthorizationState::notDetermined:
      return "notificationStatus.notDetermined";
    case NotificationAuthorizationState::authorized:
      return "notificationStatus.authorized";
    case NotificationAuthorizationState::denied:
      return "notificationStatus.denied";
    case NotificationAuthorizationState::unavailable:
      break;
  }
  return "notificationStatus.unavailable";
}

namespace {

std::vector<StateDimensionPresentation> dimensionsFor(const Facts& f) {
  const AppState& s = f.state;
  const auto row = [](std::string_view id, std::string_view labelKey, std::string_view valueKey) {
    return StateDimensionPresentation{std::string(id), std::string(labelKey),
                                      std::string(valueKey)};
  };
  return {
      row("connection", "status.connection.label", connectionDimensionKey(s)),
      row("permissions", "status.permissions.label", permissionsValueKey(s.permissions)),
      row("session", "status.session.label", sessionValueKey(f.session)),
      row("update", "status.update.label", updateValueKey(s.update)),
      row("work", "status.work.label",
          s.protectedWork == ProtectedWorkState::none ? "work.none" : "work.protected"),
      row("microphone-activity", "status.microphoneActivity.label", microphoneActivityValueKey(s)),
      row("microphone", "status.microphone.label", trackValueKey(s.trackHealth.microphone)),
      row("system", "status.system.label", trackValueKey(s.trackHealth.system)),
      row("microphone-permission", "status.microphonePermission.label",
          permissionStatusValueKey(s.microphonePermission)),
      row("application-audio-permission", "status.applicationAudioPermission.label",
          permissionStatusValueKey(s.applicationAudioPermission)),
      row("start-at-login", "status.startAtLogin.label", startAtLoginValueKey(s.startAtLogin)),
      row("notifications", "status.notifications.label",
          notificationValueKey(s.notificationAuthorization)),
  };
}

void addActionRequiredActions(const Facts& f, std::vector<MenuActionPresentation>& out) {
  switch (f.reason()) {
    case Reason::recordingFailed:
      if (f.state.localRecordingStartFailure) {
        out.push_back(action(intent::RequestManualRecording{}, "action.tryAgain", "hint.tryAgain"));
      }
      break;
    case Reason::finalizationFailed:
    case Reason::finalizationUnknown:
      out.push_back(action(intent::RetryFinalization{}, "action.retryFinalization",
                           "hint.retryFinalization"));
      return;
    case Reason::uploadFailed:
      out.push_back(action(intent::RetryUpload{}, "action.retryUpload", "hint.retryUpload"));
      return;
    case Reason::localDisconnectFailed:
    case Reason::disconnectRetryRequired:
      out.push_back(
          action(intent::RetryDisconnect{}, "action.retryDisconnect", "hint.retryDisconnect"));
      out.push_back(action(intent::RequestLocalDisconnect{}, "action.disconnectLocally",
                           "hint.disconnectLocally"));
      return;
    case Reason::pairingCredentialPersistenceUnavailable:
    case Reason::pairingRetryRequired:
      out.push_back(action(intent::RetryPairing{}, "action.retryPairing", "hint.retryPairing"));
      return;
    case Reason::associatedCreateOutcomeUnknown:
      out.push_back(action(intent::RetryAssociatedRecordingStart{}, "action.retryAssociatedStart",
                           "hint.retryAssociatedStart"));
      return;
    case Reason::associatedCreateRecoveryUnresolved:
      out.push_back(action(intent::RetryLateAssociatedCreateReconciliation{},
                           "action.retryAssociatedReconciliation",
                           "hint.retryAssociatedReconciliation"));
      out.push_back(action(intent::UseLocalRecordingInstead{}, "action.useLocalRecording",
                           "hint.useLocalRecording"));
      return;
    case Reason::pairingFailed:
    case Reason::claimFailed:
    case Reason::unknownExternalOutcome:
    case Reason::serviceUnavailable:
    case Reason::disconnectFailed:
    case Reason::disconnectUnknown:
    case Reason::deploymentInvalid:
    case Reason::pairingCancelled:
    case Reason::pairingDenied:
    case Reason::pairingExpired:
    case Reason::pairingIncompatible:
    case Reason::pairingUnsupported:
    case Reason::pairingSecurityRejected:
    case Reason::pairingCallbackUnavailable:
    case Reason::pairingCallbackUnusable:
    case Reason::pairingUnknown:
    case Reason::associatedContextFailed:
    case Reason::associatedRecordingFailed:
    case Reason::associatedClaimUnknown:
    case Reason::associatedCancellationRejected:
    case Reason::associatedCancellationUnknown:
    case Reason::associatedCancelledLocally:
      break;
  }
  out.push_back(action(intent::DismissActionRequired{}, "action.dismiss", "hint.dismiss"));
}

void addSessionActions(const Facts& f, std::vector<MenuActionPresentation>& out) {
  switch (f.session) {
    case Session::candidate:
      out.push_back(
          action(intent::ConfirmRecording{}, "action.confirmRecording", "hint.confirmRecording"));
      out.push_back(action(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss"));
      return;
    case Session::confirming:
      out.push_back(action(intent::RequestClaim{}, "action.requestClaim", "hint.requestClaim"));
      out.push_back(action(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss"));
      return;
    case Session::recording:
      out.push_back(action(intent::StopRecording{}, "action.stopAndSave", "hint.stopAndSave"));
      out.push_back(action(intent::AbandonAssociatedRecording{}, "action.abandonAssociated",
                           "hint.abandonAssociated"));
      out.push_back(action(intent::RetryAssociatedAbandon{}, "action.retryAbandonAssociated",
                           "hint.retryAbandonAssociated"));
      return;
    case Session::stopRecovery:
      out.push_back(action(intent::RetryStop{}, "action.retryStop", "hint.retryStop"));
      return;
    case Session::adHocPreparing:
      out.push_back(
          action(intent::CancelAdHocRecording{}, "action.cancelStart", "hint.cancelStart"));
      return;
    case Session::idle:
      out.push_back(action(intent::RetryAssociatedRecordingStart{}, "action.retryAssociatedStart",
                           "hint.retryAssociatedStart"));
      out.push_back(
          action(intent::RequestManualRecording{}, "action.startRecording", "hint.startRecording"));
      out.push_back(action(intent::RetryLateAssociatedCreateReconciliation{},
                           "action.retryAssociatedReconciliation",
                           "hint.retryAssociatedReconciliation"));
      out.push_back(action(intent::UseLocalRecordingInstead{}, "action.useLocalRecording",
                           "hint.useLocalRecording"));
      return;
    case Session::uploaded:
      out.push_back(
          action(intent::AcknowledgeUploaded{}, "action.dismissUploaded", "hint.dismissUploaded"));
      return;
    case Session::adHocCandidate:
      out.push_back(
          action(intent::ConfirmAdHocRecording{}, "action.startRecording", "hint.startRecording"));
      out.push_back(action(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss"));
      return;
    case Session::actionRequired:
      addActionRequiredActions(f, out);
      return;
    case Session::claiming:
    case Session::stopping:
    case Session::uploading:
    case Session::finalizing:
    case Session::adHocConfirming:
      return;
  }
}

std::vector<MenuActionPresentation> actionsFor(const Facts& f) {
  const AppState& s = f.state;
  std::vector<MenuActionPresentation> candidates;
  if (f.hasNotice) {
    candidates.push_back(action(intent::DismissActionRequired{}, "action.dismiss", "hint.dismiss"));
  }
  if (f.connectable) {
    candidates.push_back(
        action(intent::BeginPairing{}, "action.connectLumenwarden", "hint.connectLumenwarden"));
  }
  if ((s.permissions == PermissionsState::unknown || s.permissions == PermissionsState::denied) &&
      s.permissionExplanation == PermissionExplanationState::hidden) {
    candidates.push_back(
        action(intent::ShowPermissionExplanation{}, "action.permissions", "hint.permissions"));
  }
  addSessionActions(f, candidates);
  candidates.push_back(
      action(intent::CancelAssociatedSelection{}, "action.cancel", "hint.dismiss"));
  switch (s.update) {
    case UpdateState::available:
      candidates.push_back(
          action(intent::DownloadUpdate{}, "action.downloadUpdate", "hint.downloadUpdate"));
      candidates.push_back(action(intent::DeferUpdate{}, "action.deferUpdate", "hint.deferUpdate"));
      break;
    case UpdateState::downloaded:
    case UpdateState::installable:
      candidates.push_back(
          action(intent::InstallUpdate{}, "action.installUpdate", "hint.installUpdate"));
      candidates.push_back(action(intent::DeferUpdate{}, "action.deferUpdate", "hint.deferUpdate"));
      break;
    case UpdateState::none:
    case UpdateState::deferred:
    case UpdateState::managedByIT:
      break;
  }
  if (s.connection == ConnectionState::paired) {
    candidates.push_back(action(intent::Disconnect{}, "action.disconnect", "hint.disconnect"));
  }

  // Candidates offered only when available and the final filter ask the same question of the
  // same state, so one pass serves both. A list identifies its buttons by intent, so an intent
  // offered twice (the notice's dismissal and the session's) is kept once, at its first place.
  std::vector<MenuActionPresentation> actions;
  for (MenuActionPresentation& candidate : candidates) {
    const bool offered = std::any_of(actions.begin(), actions.end(), [&](const auto& kept) {
      return kept.intent == candidate.intent;
    });
    if (!offered && available(candidate.intent, s)) actions.push_back(std::move(candidate));
  }
  return actions;
}

bool isOneOf(const std::optional<std::string>& value,
             std::initializer_list<std::string_view> choices) {
  return optionalContains(value, choices).value_or(false);
}

std::string_view retainedStatusKey(const std::optional<std::string>& processing) {
  if (processing == "queued") return "recording.transfer.status.processingQueued";
  if (processing == "processing") return "recording.transfer.status.processing";
  if (processing == "ready") return "recording.transfer.status.processingReady";
  if (isOneOf(processing, {"failed", "action_required"})) {
    return "recording.transfer.status.processingFailed";
  }
  if (processing == "source_reupload_required") {
    return "recording.transfer.status.sourceReuploadRequired";
  }
  return "recording.transfer.status.backupRetained";
}

std::string_view retainedDetailKey(const BackgroundUploadWork& work) {
  if (const auto& code = work.actionErrorCode) {
    if (*code == "source_reupload_required") {
      return "recording.transfer.detail.sourceReuploadRequired";
    }
    if (*code == "authentication_required") return "recording.transfer.detail.deleteAuth";
    return "recording.transfer.detail.processingActionFailed";
  }
  const auto& processing = work.serverProcessingState;
  if (isOneOf(processing, {"queued", "processing"})) return "recording.transfer.detail.processing";
  if (processing == "ready") return "recording.transfer.detail.processingReady";
  if (isOneOf(processing, {"failed", "action_required"})) {
    return "recording.transfer.detail.processingFailed";
  }
  if (processing == "source_reupload_required") {
    return "recording.transfer.detail.sourceReuploadRequired";
  }
  return "recording.transfer.detail.backupRetained";
}

std::optional<MenuActionPresentation> retainedAction(const BackgroundUploadWork& work) {
  const std::string& id = work.recordingID;
  if (!work.localAudioRemoved && work.sourceAvailability == "unavailable" && work.canReupload) {
    return action(intent::ReuploadRecordingSource{id}, "action.reuploadRecordingSource",
                  "hint.reuploadRecordingSource");
  }
  if (work.sourceAvailability == "available" && work.canReprocess &&
      (work.actionErrorCode == "request_outcome_unknown" ||
       isOneOf(work.serverProcessingState,
               {"failed", "action_required", "ready", "source_reupload_required"}))) {
    return action(intent::ReprocessRecording{id}, "action.reprocessRecording",
                  "hint.reprocessRecording");
  }
  return std::nullopt;
}

// Recordings the server holds stay out of the list unless something needs the user.
bool isRetainedRowShown(const BackgroundUploadWork& work) {
  if (work.actionErrorCode) return true;
  if (work.phase == Phase::backupRemoved) {
    return work.serverProcessingState && *work.serverProcessingState != "ready";
  }
  return isOneOf(work.serverProcessingState,
                 {"failed", "action_required", "source_reupload_required"}) ||
         (work.sourceAvailability == "unavailable" && work.canReupload);
}

std::string_view uploadFailedDetailKey(const std::optional<std::string>& code) {
  if (code == "recovery_blocked") return "recording.transfer.detail.recoveryBlocked";
  if (code == "recording_identity_mismatch") return "recording.transfer.detail.identityMismatch";
  return "recording.transfer.detail.uploadFailed";
}

std::optional<std::string> uploadFailedReasonKey(const std::optional<std::string>& code) {
  if (code == "recovery_missing_key") return "recording.transfer.reason.missingKey";
  if (code == "recovery_corrupt_part") return "recording.transfer.reason.corruptPart";
  if (code == "recovery_corrupt_manifest") return "recording.transfer.reason.corruptManifest";
  if (isOneOf(code, {"recovery_unsafe_layout", "recovery_blocked"})) {
    return "recording.transfer.reason.localUnavailable";
  }
  if (code == "recording_identity_mismatch") return "recording.transfer.reason.identityMismatch";
  return std::nullopt;
}

std::optional<BackgroundRecordingPresentation> backgroundRowFor(const BackgroundUploadWork& work) {
  const std::string& id = work.recordingID;
  BackgroundRecordingPresentation row{
      .id = id,
      .titleKey = "recording.transfer.title",
      .durationSeconds = work.durationSeconds,
      .startedAt = work.startedAt,
      .audioByteCount = work.audioByteCount,
  };
  const auto show = [&row](std::string_view statusKey, std::string_view detailKey,
                           PresentationTone tone) {
    row.statusKey = statusKey;
    row.detailKey = detailKey;
    row.tone = tone;
  };
  const auto retryUpload = [&] {
    return action(intent::RetryBackgroundUpload{id}, "action.retryUpload", "hint.retryUpload");
  };
  const auto retryFinalization = [&] {
    return action(intent::RetryBackgroundFinalization{id}, "action.retryFinalization",
                  "hint.retryFinalization");
  };
  const auto deleteFailedRecording = [&](std::string_view titleKey) {
    return action(intent::RequestDeleteFailedRecording{id}, titleKey, "hint.deleteFailedRecording");
  };
  const auto deleteBackup = [&](std::string_view titleKey) {
    return action(intent::RequestDeleteBackup{id}, titleKey, "hint.deleteLocalBackup");
  };

  switch (work.phase) {
    case Phase::uploading:
      show("recording.transfer.status.uploading", "recording.transfer.detail.uploading",
           PresentationTone::accent);
      break;
    case Phase::uploadPending:
    case Phase::uploadAwaitingKeychain: {
      // Waiting for the keyring is waiting like any other: neither is a failure.
      const bool keyring = work.phase == Phase::uploadAwaitingKeychain;
      show(keyring ? "recording.transfer.status.awaitingKeychain" : "recording.transfer.status.pending",
           keyring ? "recording.transfer.detail.awaitingKeychain" : "recording.transfer.detail.pending",
           PresentationTone::neutral);
      row.action = retryUpload();
      row.deletionAction = deleteFailedRecording("action.deleteFailedRecording");
      break;
    }
    case Phase::uploadFailed:
      show("recording.transfer.status.uploadFailed", uploadFailedDetailKey(work.actionErrorCode),
           PresentationTone::warning);
      row.action = retryUpload();
      row.reasonKey = uploadFailedReasonKey(work.actionErrorCode);
      row.deletionAction = deleteFailedRecording("action.deleteFailedRecording");
      break;
    case Phase::finalizing:
      show("recording.transfer.status.finalizing", "recording.transfer.detail.finalizing",
           PresentationTone::accent);
      break;
    case Phase::finalizationPending:
      show("recording.transfer.status.finalizationPending", "recording.transfer.detail.pending",
           PresentationTone::neutral);
      row.action = retryFinalization();
      row.deletionAction = deleteFailedRecording("action.deleteFailedRecording");
      break;
    case Phase::finalizationFailed:
      show("recording.transfer.status.finalizationFailed",
           "recording.transfer.detail.finalizationFailed", PresentationTone::warning);
      row.action = retryFinalization();
      row.deletionAction = deleteFailedRecording("action.deleteFailedRecording");
      break;
    case Phase::recoveryBlocked:
      show("recording.transfer.status.recoveryBlocked", "recording.transfer.detail.recoveryBlocked",
           PresentationTone::critical);
      break;
    case Phase::backupRetained:
    case Phase::backupRemoved:
      if (!isRetainedRowShown(work)) return std::nullopt;
      show(retainedStatusKey(work.serverProcessingState), retainedDetailKey(work),
           PresentationTone::warning);
      row.action = retainedAction(work);
      if (work.phase == Phase::backupRetained) {
        row.deletionAction = deleteBackup("action.deleteLocalBackup");
      }
      break;
    case Phase::deletingBackup:
      show("recording.transfer.status.deletingBackup", "recording.transfer.detail.deletingBackup",
           PresentationTone::accent);
      break;
    case Phase::backupDeletionFailed:
      show("recording.transfer.status.backupDeletionFailed",
           "recording.transfer.detail.backupDeletionFailed", PresentationTone::critical);
      row.deletionAction = deleteBackup("action.retryDeleteLocalBackup");
      break;
    case Phase::deletingFailedRecording:
      show("recording.transfer.status.deletingFailedRecording",
           "recording.transfer.detail.deletingFailedRecording", PresentationTone::accent);
      break;
    case Phase::failedRecordingDeletionFailed:
      show("recording.transfer.status.failedRecordingDeletionFailed",
           "recording.transfer.detail.failedRecordingDeletionFailed", PresentationTone::critical);
      row.deletionAction = deleteFailedRecording("action.retryDeleteFailedRecording");
      break;
    case Phase::reprocessing:
      show("recording.transfer.status.reprocessing", "recording.transfer.detail.reprocessing",
           PresentationTone::accent);
      break;
    case Phase::reuploadingSource:
      show("recording.transfer.status.reuploadingSource",
           "recording.transfer.detail.reuploadingSource", PresentationTone::accent);
      break;
  }
  return row;
}

std::vector<AssociatedMeetingChoicePresentation> meetingChoicesFor(const AppState& s) {
  std::vector<AssociatedMeetingChoicePresentation> choices;
  const auto* selecting = std::get_if<associated::Selecting>(&s.associatedCapture);
  if (selecting == nullptr) return choices;
  const auto add = [&choices](const MeetingContextRecommendation& meeting) {
    choices.push_back(
        {static_cast<std::int64_t>(choices.size()), meeting.displayLabel, meeting.associationType});
  };
  if (selecting->context.recommendation) add(*selecting->context.recommendation);
  for (const MeetingContextRecommendation& meeting : selecting->context.alternatives) add(meeting);
  return choices;
}

std::optional<MenuActionPresentation> permissionExplanationActionFor(const AppState& s) {
  if (s.permissions == PermissionsState::requesting) return std::nullopt;
  // One intent either way: a first request asks the system, a later one can only point to the
  // system settings.
  if (s.microphonePermission == PermissionStatus::notDetermined) {
    return action(intent::RequestPermissions{}, "action.requestPermissions",
                  "hint.requestPermissions");
  }
  return action(intent::RequestPermissions{}, "action.openMicrophoneSettings",
                "hint.openMicrophoneSettings");
}

}  // namespace

MenuBarIconPresentation menuBarIconPresentation(const AppState& state) {
  if (std::holds_alternative<session::Recording>(state.session) ||
      std::holds_alternative<session::Stopping>(state.session) ||
      std::holds_alternative<session::StopRecovery>(state.session)) {
    return {"MenuBarIconConnectedRecording", MenuBarIconRenderingIntent::original, true};
  }
  if (state.connection == ConnectionState::paired) {
    return {"MenuBarIcon", MenuBarIconRenderingIntent::template_, false};
  }
  return {"MenuBarIconDisconnected", MenuBarIconRenderingIntent::original, false};
}

AppPresentation AppPresentation::fromState(const AppState& state) {
  const Facts facts(state);
  const KeyPair headline = headlineFor(facts);

  AppPresentation p;
  p.icon = iconFor(facts);
  p.tone = toneFor(facts);
  p.menuBarIcon = menuBarIconPresentation(state);
  p.titleKey = headline.titleKey;
  p.detailKey = headline.detailKey;
  p.dimensions = dimensionsFor(facts);
  p.actions = actionsFor(facts);
  for (const BackgroundUploadWork& work : state.backgroundUploads) {
    if (auto row = backgroundRowFor(work)) p.backgroundRecordings.push_back(std::move(*row));
  }
  p.showsQuitConfirmation = state.quit == QuitState::confirmationRequired;
  p.showsLocalDisconnectConfirmation = state.localDisconnectConfirmationRequired;
  p.showsPairingProgress =
      state.connection == ConnectionState::pairing && state.pairingOperation.has_value();
  p.showsPermissionExplanation = state.permissionExplanation == PermissionExplanationState::visible;
  p.permissionExplanationAction = permissionExplanationActionFor(state);
  p.permissionExplanationShowsRequestProgress = state.permissions == PermissionsState::requesting;
  p.associatedMeetingChoices = meetingChoicesFor(state);
  p.isLoadingAssociatedMeetingContext =
      std::holds_alternative<associated::LoadingContext>(state.associatedCapture);
  if (const auto* confirming = std::get_if<associated::Confirming>(&state.associatedCapture)) {
    p.associatedConfirmation =
        AssociatedConfirmationPresentation{confirming->plan.recommendation.displayLabel};
  }
  return p;
}

}  // namespace lw
