#pragma once

// Builds the transfer handler of one device session: the upload coordinator, part scheduler and
// recording lifecycle of that session behind a lifecycle effect handler. A session whose access
// token could never authorize a request gets a handler that answers every upload and
// finalization as needing authentication instead. Each build makes a handler of its own. Main
// queue only; the actors built start no work.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/Random.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "spool/EncryptedSpool.h"
#include "upload/RecordingLifecycleRules.h"
#include "upload_api/RecordingUploadAPI.h"

namespace lw {

class AuthenticatedClosedRecordingTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  // The access tokens a built handler can use: 1…512 bytes of A-Z a-z 0-9 . _ -.
  static constexpr std::size_t kMaximumAccessTokenBytes = 512;

  struct Dependencies {
    std::shared_ptr<EncryptedSpool> spool;
    // The recordings client over the process's recordings transport.
    std::shared_ptr<RecordingUploadAPI> api;
    // Handed to every handler built, for the effects it does not own.
    std::shared_ptr<AppEffectHandling> fallback;
    // Where the handlers run and report.
    asio::any_io_executor coreQueue;
    // Strands of the worker pool for the coordinator, scheduler and lifecycle.
    std::function<ActorStrand()> makeStrand;
    // The blocking pool that runs the spool's calls.
    asio::any_io_executor blocking;
    // Carries the waits between attempts; outlives every handler built.
    Sleeper* sleeper = nullptr;
    // The lifecycle's current time.
    std::shared_ptr<const Clock> clock;
    // The retry jitter and the keys of new operations.
    std::shared_ptr<RandomSource> random;
    // Hears, on the core queue, that a recording's transfer that asked for a retry is due again
    // (after the retry policy's back-off, on `sleeper`). None: only a request runs it again.
    std::function<void(const std::string& recordingID, RecordingLifecyclePhase phase)> retryDue;
  };

  explicit AuthenticatedClosedRecordingTransferBuilder(Dependencies dependencies);

  const Dependencies& dependencies() const { return deps_; }

  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession session, std::shared_ptr<DeviceSessionProviding> sessions) override;

 private:
  std::shared_ptr<ClosedRecordingTransferHandling> makeHandler(const ActiveDeviceSession& session,
                                                               std::shared_ptr<DeviceSessionProviding> sessions) const;

  Dependencies deps_;
};

}  // namespace lw
