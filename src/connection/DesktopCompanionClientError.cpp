/*
 * Gives each error case of the desktop connection a fixed snake_case spelling and builds the
 * exception that carries one. The constructor takes its message text from toString, so what() and
 * the spelling agree: Code::revoked yields "desktop connection: revoked".
 */
#include "connection/DesktopCompanionClientError.h"

#include <string>

namespace lw {

using Code = DesktopCompanionClientError::Code;

std::string_view toString(Code code) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a case is added to the enum. The returned views refer to string literals and stay valid
  // for the whole run.
  switch (code) {
    case Code::incompatibleDeployment: return "incompatible_deployment";
    case Code::deploymentDisabled: return "deployment_disabled";
    case Code::malformedResponse: return "malformed_response";
    case Code::invalidDeploymentIdentity: return "invalid_deployment_identity";
    case Code::deploymentIdentityMismatch: return "deployment_identity_mismatch";
    case Code::deploymentIdentityMismatchCleanupFailed: return "deployment_identity_mismatch_cleanup_failed";
    case Code::credentialUpgradeRequired: return "credential_upgrade_required";
    case Code::callbackCancelled: return "callback_cancelled";
    case Code::callbackMalformed: return "callback_malformed";
    case Code::callbackStateMismatch: return "callback_state_mismatch";
    case Code::callbackDenied: return "callback_denied";
    case Code::callbackRegistrationFailed: return "callback_registration_failed";
    case Code::recoveryExpired: return "recovery_expired";
    case Code::revoked: return "revoked";
    case Code::unavailable: return "unavailable";
    case Code::keychainUnavailable: return "keychain_unavailable";
    case Code::keychainMissingEntitlement: return "keychain_missing_entitlement";
    case Code::keychainMalformed: return "keychain_malformed";
    case Code::keychainReadFailed: return "keychain_read_failed";
    case Code::keychainWriteFailed: return "keychain_write_failed";
    case Code::keychainDeleteFailed: return "keychain_delete_failed";
    case Code::idempotencyConflict: return "idempotency_conflict";
    case Code::pairingExpired: return "pairing_expired";
    case Code::pkceMismatch: return "pkce_mismatch";
    case Code::unsupportedProtocol: return "unsupported_protocol";
    case Code::temporaryUnavailable: return "temporary_unavailable";
    case Code::serverRejected: return "server_rejected";
  }
  // Reached by a value that is no enumerator, such as one cast from an out-of-range integer.
  return "unknown";
}

// The view is copied into a std::string because + does not join a literal and a string_view.
DesktopCompanionClientError::DesktopCompanionClientError(Code code)
    : std::runtime_error("desktop connection: " + std::string(toString(code))), code_(code) {}

}  // namespace lw
