#pragma once

// How the state machine learns what an earlier run left in the spool: a provider runs the spool's
// recovery pass and derives background rows, and a reporter delivers the result as two service
// events — protectedWorkChanged, then recoveredClosedRecordings when there are rows. Refreshes
// may overlap; only the newest one delivers. At launch one refresh runs right after the
// coordinator's bootstrap has been queued.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "spool/EncryptedSpool.h"
#include "spool/InterruptedRecordingLaunchClose.h"
#include "state/AppEffectHandling.h"
#include "state/BackgroundUploadWork.h"
#include "state/StateMachineInput.h"

namespace lw {

class SpoolRecoveryProviding {
 public:
  virtual ~SpoolRecoveryProviding() = default;
  // What the spool's recovery pass found; fails when the pass cannot run.
  virtual asio::awaitable<std::vector<RecoveryItem>> recoveryItems() = 0;
  // The background rows for those items; does not fail.
  virtual asio::awaitable<BackgroundUploadRows> protectedWork(std::vector<RecoveryItem> items) = 0;
};

// The provider over one spool. Spool operations block on the disk and the keychain, so they run
// through the blocking service; the caller resumes on its own executor.
class EncryptedSpoolRecoveryProvider final : public SpoolRecoveryProviding {
 public:
  EncryptedSpoolRecoveryProvider(BlockingService<EncryptedSpool> spool,
                                 std::shared_ptr<const Clock> clock);

  // Completes due backup cleanups at the current time, applies the short-recording rule and scans
  // the root; the first failure ends the pass. Before that, closed recordings are rid of what
  // parts that never reached their manifest left behind.
  asio::awaitable<std::vector<RecoveryItem>> recoveryItems() override;
  asio::awaitable<BackgroundUploadRows> protectedWork(std::vector<RecoveryItem> items) override;

 private:
  BlockingService<EncryptedSpool> spool_;
  std::shared_ptr<const Clock> clock_;
};

// Lives on the core queue; every refresh and every delivery runs there.
class SpoolProtectedWorkReporter
    : public std::enable_shared_from_this<SpoolProtectedWorkReporter> {
 public:
  SpoolProtectedWorkReporter(asio::any_io_executor mainExecutor,
                             std::shared_ptr<SpoolRecoveryProviding> provider);

  // Returns at once. The refresh delivers only if no later one has started by the time it is
  // done and the reporter still exists; a failed recovery pass delivers only
  // protectedWorkChanged(protected).
  void refresh(ServiceEventSender deliver);

  std::uint64_t refreshGeneration() const { return refreshGeneration_; }
  const std::shared_ptr<SpoolRecoveryProviding>& provider() const { return provider_; }

 private:
  static asio::awaitable<void> runRefresh(std::weak_ptr<SpoolProtectedWorkReporter> reporter,
                                          std::shared_ptr<SpoolRecoveryProviding> provider,
                                          std::uint64_t generation, ServiceEventSender deliver);
  bool isCurrent(std::uint64_t generation) const { return generation == refreshGeneration_; }

  asio::any_io_executor mainExecutor_;
  std::shared_ptr<SpoolRecoveryProviding> provider_;
  std::uint64_t refreshGeneration_ = 0;
};

// What the effects that change the spool refresh through.
class SpoolRecoveryEffectComposition {
 public:
  explicit SpoolRecoveryEffectComposition(std::shared_ptr<SpoolProtectedWorkReporter> reporter)
      : reporter_(std::move(reporter)) {}

  const std::shared_ptr<SpoolProtectedWorkReporter>& reporter() const { return reporter_; }

 private:
  std::shared_ptr<SpoolProtectedWorkReporter> reporter_;
};

// The launch step, over a spool of its own on the same folder.
class AppLaunchSpoolRecovery {
 public:
  // With `interruptedClose`, the recordings a crash left open are closed before the refresh.
  AppLaunchSpoolRecovery(asio::any_io_executor mainExecutor,
                         std::shared_ptr<SpoolRecoveryEffectComposition> composition,
                         std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose = nullptr);

  // Yields to the core queue once, so that inputs queued before it (the bootstrap) are processed
  // first, closes what a crash left open, then starts a refresh and returns without waiting for it.
  // What stays open only for a keyring that did not answer is tried again on a task of its own.
  asio::awaitable<void> run(ServiceEventSender deliver);

  const std::shared_ptr<SpoolRecoveryEffectComposition>& composition() const { return composition_; }

 private:
  asio::any_io_executor mainExecutor_;
  std::shared_ptr<SpoolRecoveryEffectComposition> composition_;
  std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose_;
};

// The launch step's delivery to the coordinator: each event as a service input, nothing once the
// coordinator is gone or the application has terminated.
template <class Coordinator>
ServiceEventSender coordinatorDelivery(std::weak_ptr<Coordinator> coordinator) {
  return [coordinator = std::move(coordinator)](ServiceEvent event) {
    const auto strong = coordinator.lock();
    if (!strong || strong->applicationHasTerminated()) return;
    const StateMachineInput input{std::move(event)};
    strong->send(input);
  };
}

}  // namespace lw
