#pragma once

// The one error of the desktop connection: credential store, installation identity, web sign-in,
// discovery, pairing, token exchange, refresh and disconnect. The message names the case only,
// never a token, code or body.

#include <stdexcept>
#include <string_view>

namespace lw {

class DesktopCompanionClientError : public std::runtime_error {
 public:
  // The numbering is relied on by the pairing-failure mapping: keep the order.
  enum class Code {
    incompatibleDeployment,
    deploymentDisabled,
    malformedResponse,
    invalidDeploymentIdentity,
    deploymentIdentityMismatch,
    deploymentIdentityMismatchCleanupFailed,
    credentialUpgradeRequired,
    callbackCancelled,
    callbackMalformed,
    callbackStateMismatch,
    callbackDenied,
    callbackRegistrationFailed,
    recoveryExpired,
    revoked,
    unavailable,
    keychainUnavailable,
    keychainMissingEntitlement,
    keychainMalformed,
    keychainReadFailed,
    keychainWriteFailed,
    keychainDeleteFailed,
    idempotencyConflict,
    pairingExpired,
    pkceMismatch,
    unsupportedProtocol,
    temporaryUnavailable,
    serverRejected,
  };

  explicit DesktopCompanionClientError(Code code);
  Code code() const { return code_; }

  bool operator==(const DesktopCompanionClientError& other) const { return code_ == other.code_; }

 private:
  Code code_;
};

// "incompatible_deployment", "deployment_disabled", … one spelling per case.
std::string_view toString(DesktopCompanionClientError::Code code);

}  // namespace lw
