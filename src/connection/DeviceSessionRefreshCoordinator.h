#pragma once

// Turns the stored refresh token into a new TokenPair, with at most one refresh request in
// flight per lifecycle epoch, and stores the rotated refresh token.
//
// Before a request is sent, its idempotency key is written into the stored credential
// (pendingRefreshIdempotencyKey) by a compare-and-save, so that an interrupted or failed
// refresh, even one cut short by a restart, is retried with the same key and the same refresh
// token until one answer has been stored.
//
// Pairing and disconnect move the lifecycle fence to a new epoch: that cancels the running
// refresh, and every later step of it refuses to touch the stored credential.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "connection/CredentialStore.h"
#include "connection/DesktopAPIRecords.h"
#include "connection/DesktopCompanionAPI.h"
#include "core/Random.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"

namespace lw {
namespace detail {
struct RefreshOutcome;
}  // namespace detail

// Shared by the coordinator and the pairing effect handler; callable from any thread. The lock
// is held for a few reads and writes only, never while cancelling a task.
class DeviceSessionRefreshLifecycleFence {
 public:
  // Advances the epoch (wrapping) and cancels the registered refresh.
  void invalidate();
  std::uint64_t currentEpoch() const;
  // Records the task as the active refresh, or cancels it at once when `epoch` is old.
  void registerRefresh(TaskHandle task, std::uint64_t id, std::uint64_t epoch);
  // Forgets the active refresh when it is `id`.
  void clearActiveRefresh(std::uint64_t id);

 private:
  struct ActiveRefresh {
    std::uint64_t id = 0;
    TaskHandle task;
  };

  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::optional<ActiveRefresh> activeRefresh_;
};

// An actor on its own strand; refresh() may be called from any executor and resumes the caller
// on its own.
class DeviceSessionRefreshCoordinator {
 public:
  DeviceSessionRefreshCoordinator(ActorStrand strand, std::shared_ptr<DesktopCompanionAPI> api,
                                  std::shared_ptr<CredentialStore> credentials,
                                  std::shared_ptr<RandomSource> random);
  DeviceSessionRefreshCoordinator(const DeviceSessionRefreshCoordinator&) = delete;
  DeviceSessionRefreshCoordinator& operator=(const DeviceSessionRefreshCoordinator&) = delete;

  // None when no credential is stored; otherwise the answer of the current epoch's refresh,
  // shared by every caller that asks while it runs. A caller cancelled before the refresh
  // starts gets operation_aborted and nothing happens; a caller cancelled while waiting still
  // gets the answer, and the refresh goes on. Throws DesktopCompanionClientError
  // (credentialUpgradeRequired, recoveryExpired, revoked, deploymentIdentityMismatch,
  // deploymentIdentityMismatchCleanupFailed, keychain and server cases), the address's
  // DeploymentURLValidationError, or the transport's error.
  asio::awaitable<std::optional<TokenPair>> refresh();

  const std::shared_ptr<DeviceSessionRefreshLifecycleFence>& lifecycleFence() const { return fence_; }
  const ActorStrand& strand() const { return strand_; }
  const std::shared_ptr<CredentialStore>& credentials() const { return credentials_; }

 private:
  struct InFlightRefresh {
    std::uint64_t id = 0;
    std::uint64_t lifecycleEpoch = 0;
    std::shared_ptr<detail::RefreshOutcome> outcome;
  };

  asio::awaitable<std::optional<TokenPair>> refreshOnStrand();
  void finishRefresh(std::uint64_t id);

  ActorStrand strand_;
  std::shared_ptr<DesktopCompanionAPI> api_;
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<DeviceSessionRefreshLifecycleFence> fence_;
  // Touched on the strand only.
  std::optional<InFlightRefresh> inFlight_;
  std::uint64_t nextRefreshID_ = 0;
};

}  // namespace lw
