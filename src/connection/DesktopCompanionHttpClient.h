#pragma once

// The desktop pairing API over an HttpTransport. Stateless: any number of calls may run at
// once; the transport is shared by every instance the process builds and must outlive them.
// Nothing is logged: requests carry codes, verifiers and tokens.

#include <chrono>
#include <string_view>

#include "connection/DesktopCompanionAPI.h"
#include "connection/DesktopCompanionClientError.h"
#include "connection/HttpTransport.h"

namespace lw {

class DesktopCompanionHttpClient final : public DesktopCompanionAPI {
 public:
  // No byte for 20 seconds, or 30 seconds in all, and the exchange has failed.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(30)};

  // Tests pass shorter time-outs.
  explicit DesktopCompanionHttpClient(HttpTransport& transport, HttpTimeouts timeouts = kTimeouts)
      : transport_(&transport), timeouts_(timeouts) {}

  asio::awaitable<Discovery> discover(DeploymentURL deployment) override;
  asio::awaitable<PairingSession> createPairingSession(DeploymentURL deployment, PairingSessionRequest request,
                                                       std::string idempotencyKey) override;
  asio::awaitable<TokenPair> exchangeAuthorizationCode(DeploymentURL deployment, std::string authorizationCode,
                                                       std::string pkceVerifier,
                                                       std::string idempotencyKey) override;
  asio::awaitable<TokenPair> refresh(DeploymentURL deployment, StoredCredential credential,
                                     std::string idempotencyKey) override;
  asio::awaitable<void> revokeDeviceSession(DeploymentURL deployment, std::string accessToken,
                                            std::string idempotencyKey) override;

  // The error of an answer that is not a success, from its status and its (capped) body.
  static DesktopCompanionClientError::Code mapErrorResponse(int status, std::string_view body);

 private:
  asio::awaitable<HttpResponse> send(HttpRequest request);

  HttpTransport* transport_;
  HttpTimeouts timeouts_;
};

}  // namespace lw
