#pragma once

// The one holder of the current device session: hands it out, renews its access token through
// the refresh coordinator when it is about to expire or the server refused it, and drops it when
// the refresh says the device is gone (revoked, recovery expired, or an answer for another
// identity).
//
// Sessions belong to a generation. The pairing effect handler numbers its session lifetimes,
// advances the broker's accepted generation whenever a new one begins, and publishes or clears
// only for the generation it holds: a late answer of an earlier lifetime can never install or
// remove the session of a later one.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection/ActiveDeviceSession.h"
#include "connection/DeviceSessionProviding.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "core/async/Clock.h"
#include "core/async/WorkerPool.h"

namespace lw {

// An actor on its own strand: every operation runs there, one at a time, and resumes the caller
// on its own executor. Only session() suspends, while the refresh runs.
class DeviceSessionBroker final : public DeviceSessionProviding {
 public:
  // `initial` is kept only when it speaks the usable protocol version.
  DeviceSessionBroker(ActorStrand strand, std::shared_ptr<DeviceSessionRefreshCoordinator> refresh,
                      std::shared_ptr<const Clock> clock, std::optional<ActiveDeviceSession> initial = std::nullopt);
  DeviceSessionBroker(const DeviceSessionBroker&) = delete;
  DeviceSessionBroker& operator=(const DeviceSessionBroker&) = delete;

  asio::awaitable<ActiveDeviceSession> session(double minimumValiditySeconds,
                                               std::optional<std::string> rejectedAccessToken) override;
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override;
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override;
  asio::awaitable<void> discardSession(ActiveDeviceSession session, std::uint64_t generation) override;

  // For the pairing effect handler. A newer generation forgets the session; an older or equal
  // one changes nothing.
  asio::awaitable<void> advanceGeneration(std::uint64_t generation);
  // Forgets the session when `generation` is the accepted one.
  asio::awaitable<void> clearIfCurrent(std::uint64_t generation);
  // Installs the session when `generation` is the accepted one; returns the accepted generation,
  // so that the caller learns whether its session was taken.
  asio::awaitable<std::uint64_t> publish(ActiveDeviceSession session, std::uint64_t generation);

  const std::shared_ptr<DeviceSessionRefreshCoordinator>& refreshCoordinator() const { return refresh_; }
  const ActorStrand& strand() const { return strand_; }

 private:
  asio::awaitable<ActiveDeviceSession> sessionOnStrand(double minimumValiditySeconds,
                                                       std::optional<std::string> rejectedAccessToken);
  bool isUsable(const ActiveDeviceSession& session, double minimumValiditySeconds,
                const std::optional<std::string>& rejectedAccessToken) const;
  void discard(const ActiveDeviceSession& session, std::uint64_t generation);

  ActorStrand strand_;
  std::shared_ptr<DeviceSessionRefreshCoordinator> refresh_;
  std::shared_ptr<const Clock> clock_;
  // Touched on the strand only.
  std::optional<ActiveDeviceSession> active_;
  std::uint64_t acceptedGeneration_ = 0;
};

}  // namespace lw
