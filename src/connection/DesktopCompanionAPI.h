#pragma once

// The deployment's desktop pairing API: the five requests of the pairing life cycle. Header
// only: it needs Asio, so it is not part of lw_connection_values.
//
// Every operation returns its record or throws DesktopCompanionClientError; a cancelled caller
// ends with asio::system_error (operation_aborted) instead. Nothing is retried here: callers
// repeat a failed call with the same idempotency key.

#include <asio/awaitable.hpp>

#include <string>

#include "connection/DesktopAPIRecords.h"
#include "connection/StoredCredential.h"
#include "records/DeploymentURL.h"

namespace lw {

class DesktopCompanionAPI {
 public:
  virtual ~DesktopCompanionAPI() = default;

  virtual asio::awaitable<Discovery> discover(DeploymentURL deployment) = 0;
  virtual asio::awaitable<PairingSession> createPairingSession(DeploymentURL deployment,
                                                               PairingSessionRequest request,
                                                               std::string idempotencyKey) = 0;
  virtual asio::awaitable<TokenPair> exchangeAuthorizationCode(DeploymentURL deployment,
                                                               std::string authorizationCode,
                                                               std::string pkceVerifier,
                                                               std::string idempotencyKey) = 0;
  virtual asio::awaitable<TokenPair> refresh(DeploymentURL deployment, StoredCredential credential,
                                             std::string idempotencyKey) = 0;
  virtual asio::awaitable<void> revokeDeviceSession(DeploymentURL deployment, std::string accessToken,
                                                    std::string idempotencyKey) = 0;
};

}  // namespace lw
