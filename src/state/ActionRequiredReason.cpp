/*
 * Gives each reason that calls for the user's action a fixed snake_case text through a single
 * switch, with no state and no allocation.
 */
#include "state/ActionRequiredReason.h"

#include "core/Check.h"

namespace lw {

// The views point at string literals, so they stay valid for the life of the program and may be
// kept without a copy. The texts are spelled out by hand: renaming an enumerator leaves the logged
// text as it was until the literal is changed too.
std::string_view toString(ActionRequiredReason reason) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a reason is added. A default would hide the gap until that reason was first logged.
  switch (reason) {
    case ActionRequiredReason::pairingFailed: return "pairing_failed";
    case ActionRequiredReason::claimFailed: return "claim_failed";
    case ActionRequiredReason::recordingFailed: return "recording_failed";
    case ActionRequiredReason::finalizationFailed: return "finalization_failed";
    // Failed and unknown outcomes have separate texts, here and for disconnecting, so a log search
    // for one does not turn up the other.
    case ActionRequiredReason::finalizationUnknown: return "finalization_unknown";
    case ActionRequiredReason::uploadFailed: return "upload_failed";
    case ActionRequiredReason::unknownExternalOutcome: return "unknown_external_outcome";
    case ActionRequiredReason::serviceUnavailable: return "service_unavailable";
    case ActionRequiredReason::disconnectFailed: return "disconnect_failed";
    case ActionRequiredReason::disconnectUnknown: return "disconnect_unknown";
    case ActionRequiredReason::localDisconnectFailed: return "local_disconnect_failed";
    case ActionRequiredReason::deploymentInvalid: return "deployment_invalid";
    case ActionRequiredReason::pairingCancelled: return "pairing_cancelled";
    case ActionRequiredReason::pairingDenied: return "pairing_denied";
    case ActionRequiredReason::pairingExpired: return "pairing_expired";
    case ActionRequiredReason::pairingIncompatible: return "pairing_incompatible";
    case ActionRequiredReason::pairingUnsupported: return "pairing_unsupported";
    case ActionRequiredReason::pairingSecurityRejected: return "pairing_security_rejected";
    case ActionRequiredReason::pairingCallbackUnavailable: return "pairing_callback_unavailable";
    case ActionRequiredReason::pairingCallbackUnusable: return "pairing_callback_unusable";
    case ActionRequiredReason::pairingCredentialPersistenceUnavailable: return "pairing_credential_persistence_unavailable";
    case ActionRequiredReason::pairingUnknown: return "pairing_unknown";
    case ActionRequiredReason::pairingRetryRequired: return "pairing_retry_required";
    case ActionRequiredReason::disconnectRetryRequired: return "disconnect_retry_required";
    case ActionRequiredReason::associatedContextFailed: return "associated_context_failed";
    case ActionRequiredReason::associatedRecordingFailed: return "associated_recording_failed";
    case ActionRequiredReason::associatedClaimUnknown: return "associated_claim_unknown";
    case ActionRequiredReason::associatedCreateOutcomeUnknown: return "associated_create_outcome_unknown";
    case ActionRequiredReason::associatedCreateRecoveryUnresolved: return "associated_create_recovery_unresolved";
    case ActionRequiredReason::associatedCancellationRejected: return "associated_cancellation_rejected";
    case ActionRequiredReason::associatedCancellationUnknown: return "associated_cancellation_unknown";
    case ActionRequiredReason::associatedCancelledLocally: return "associated_cancelled_locally";
  }
  // Each case returns, so control gets here only with a value that is no listed enumerator, such
  // as one cast from an integer.
  LW_UNREACHABLE("every reason is listed");
}

}  // namespace lw
