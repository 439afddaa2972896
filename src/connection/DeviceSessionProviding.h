#pragma once

// Header only: the device-session broker implements it; recording control, upload coordination
// and associated capture use the device session only through it. It needs Asio, so it is not
// part of lw_connection_values.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "connection/ActiveDeviceSession.h"

namespace lw {

// A serial executor that owns the current device session. Every operation runs there and
// resumes the caller on its own executor. Sessions belong to a generation: a user keeps the one
// it saw and compares it with activeGeneration() to notice that its session was replaced.
class DeviceSessionProviding {
 public:
  virtual ~DeviceSessionProviding() = default;

  // A session whose access token stays valid for more than `minimumValiditySeconds` (more than
  // 0 when that is 0 or less), or, given `rejectedAccessToken`, one whose token differs from it;
  // refreshes the token when the cached one does not qualify. Throws
  // DesktopCompanionClientError: credentialUpgradeRequired without a usable session, revoked or
  // recoveryExpired when the refresh says so, deploymentIdentityMismatch when it answers for
  // another device; other refresh errors pass unchanged.
  virtual asio::awaitable<ActiveDeviceSession> session(
      double minimumValiditySeconds, std::optional<std::string> rejectedAccessToken) = 0;

  // The cached protocol-2 session, without an expiry check or a refresh.
  virtual asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() = 0;

  // The accepted generation while a session is cached, none otherwise.
  virtual asio::awaitable<std::optional<std::uint64_t>> activeGeneration() = 0;

  // Forgets the cached session when `generation` is still the accepted one and the cached
  // session has the identity of `session`, whatever its token.
  virtual asio::awaitable<void> discardSession(ActiveDeviceSession session,
                                               std::uint64_t generation) = 0;
};

}  // namespace lw
