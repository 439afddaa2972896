#pragma once

#include <string_view>

namespace lw {

// Why the user must act; each case has its own texts.
enum class ActionRequiredReason {
  pairingFailed,
  claimFailed,
  recordingFailed,
  finalizationFailed,
  finalizationUnknown,
  uploadFailed,
  unknownExternalOutcome,
  serviceUnavailable,
  disconnectFailed,
  disconnectUnknown,
  localDisconnectFailed,
  deploymentInvalid,
  pairingCancelled,
  pairingDenied,
  pairingExpired,
  pairingIncompatible,
  pairingUnsupported,
  pairingSecurityRejected,
  pairingCallbackUnavailable,
  pairingCallbackUnusable,
  pairingCredentialPersistenceUnavailable,
  pairingUnknown,
  pairingRetryRequired,
  disconnectRetryRequired,
  associatedContextFailed,
  associatedRecordingFailed,
  associatedClaimUnknown,
  associatedCreateOutcomeUnknown,
  associatedCreateRecoveryUnresolved,
  associatedCancellationRejected,
  associatedCancellationUnknown,
  associatedCancelledLocally,
};

// "pairing_denied", "upload_failed", …: the case's name in snake_case, for the log.
std::string_view toString(ActionRequiredReason reason);

}  // namespace lw
