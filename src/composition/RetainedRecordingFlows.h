#pragma once

// The two flows over a finalized recording the server already holds: asking the server to
// process it again, and sending its retained audio again when the server lost the source. Each
// first proves that the local recording, its retention record, the current device session and
// the server's view of the recording describe the same finalized recording, then sends its
// request under an idempotency identity kept in the recording's operation ledger (so a repeat
// after an unknown outcome sends the same key), and reports exactly one outcome event. Main
// queue only; no flow retries on its own: the coordinator retries single requests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/ActiveDeviceSession.h"
#include "core/Random.h"
#include "core/async/BlockingService.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "state/AppEffectHandling.h"

namespace lw {

class Clock;
class DesktopCompanionAPI;
class DeviceSessionProviding;
class EncryptedSpool;
class RecordingUploadAPI;
class RecordingUploadCoordinator;
struct RecordingOperationIdentity;
class RecordingRetentionSidecar;

// A retained recording whose server processing is still under way.
struct ProcessingWatch {
  std::string clientID;
  std::string serverID;
  std::string digest;  // the locally stored canonical finalize digest; empty when unknown
  bool canReprocess = false;
  bool canReupload = false;
  bool operator==(const ProcessingWatch&) const = default;
};

struct ProcessingPollResult {
  std::vector<ProcessingWatch> remaining;
  bool changed = false;
};

// What the effect handler hands the two retained-recording effects to.
class RetainedRecordingFlowing {
 public:
  virtual ~RetainedRecordingFlowing() = default;
  // Each sends exactly one outcome through `send`.
  virtual asio::awaitable<void> requestRecordingReprocess(std::string recordingID, ServiceEventSender send) = 0;
  virtual asio::awaitable<void> reuploadRetainedRecording(std::string recordingID, ServiceEventSender send) = 0;
  // The retention sweep's passes: each reports what it learns through `send`.
  virtual asio::awaitable<std::vector<ProcessingWatch>> refreshRetainedRecordingStatuses(ServiceEventSender send) = 0;
  virtual asio::awaitable<ProcessingPollResult> pollProcessingWatches(std::vector<ProcessingWatch> watches,
                                                                      ServiceEventSender send) = 0;
};

class RetainedRecordingFlows final : public RetainedRecordingFlowing,
                                     public std::enable_shared_from_this<RetainedRecordingFlows> {
 public:
  struct Dependencies {
    std::shared_ptr<EncryptedSpool> spool;
    // The blocking pool the spool's calls run on.
    asio::any_io_executor blocking;
    std::shared_ptr<DeviceSessionProviding> sessions;
    // The desktop client (discovery) and the recordings client, each over the process's one
    // transport of its role.
    std::shared_ptr<DesktopCompanionAPI> desktopAPI;
    std::shared_ptr<RecordingUploadAPI> recordingsAPI;
    // Strands of the worker pool for each run's coordinator.
    std::function<ActorStrand()> makeStrand;
    // Carries the coordinator's waits between attempts; outlives the flows.
    Sleeper* sleeper = nullptr;
    // New idempotency keys and the retry jitter.
    std::shared_ptr<RandomSource> random;
    // The dates of automatic cleanups.
    std::shared_ptr<const Clock> clock;
  };

  static std::shared_ptr<RetainedRecordingFlows> make(Dependencies dependencies);

  asio::awaitable<void> requestRecordingReprocess(std::string recordingID, ServiceEventSender send) override;
  asio::awaitable<void> reuploadRetainedRecording(std::string recordingID, ServiceEventSender send) override;

  // The hourly pass over every retained recording (and every removed one whose receipt is
  // kept): reports each server status, removes the backups whose cleanup the server now allows,
  // and returns the recordings whose processing is still queued or running.
  asio::awaitable<std::vector<ProcessingWatch>> refreshRetainedRecordingStatuses(ServiceEventSender send) override;
  // One status read of each watched recording; keeps those still processing, and those whose
  // read failed. A lost session snapshot empties the list.
  asio::awaitable<ProcessingPollResult> pollProcessingWatches(std::vector<ProcessingWatch> watches,
                                                              ServiceEventSender send) override;

 private:
  explicit RetainedRecordingFlows(Dependencies dependencies);

  // The session a run works under, and the generation it belongs to.
  struct CapturedSession {
    ActiveDeviceSession session;
    std::uint64_t generation = 0;
  };
  // The failure reason, or none when the step passed.
  using Failure = std::optional<std::string>;

  asio::awaitable<std::optional<CapturedSession>> captureSession();
  // The deployment's capabilities; none when discovery fails or answers for another deployment.
  asio::awaitable<std::vector<std::string>> capabilitiesOf(ActiveDeviceSession session);
  asio::awaitable<bool> passesDiscovery(ActiveDeviceSession session, std::string capability);
  std::shared_ptr<RecordingUploadCoordinator> makeCoordinator(const ActiveDeviceSession& session) const;
  asio::awaitable<bool> sessionUnchanged(CapturedSession captured);
  asio::awaitable<std::optional<RecordingOperationIdentity>> durableIdentity(std::string recordingID,
                                                                              std::string operation);
  asio::awaitable<bool> removeLedgerEntry(std::string recordingID, std::string operation);

  // The recording's retention record; none when it is missing or unreadable.
  asio::awaitable<std::optional<RecordingRetentionSidecar>> watchedSidecar(std::string recordingID);
  // Whether the recording's local record still belongs to the session's device and deployment.
  asio::awaitable<bool> belongsToSession(std::string recordingID, const RecordingRetentionSidecar& sidecar,
                                         const ActiveDeviceSession& session);

  asio::awaitable<Failure> reprocess(std::string recordingID);
  asio::awaitable<std::optional<std::string>> reupload(std::string recordingID, bool* sourceInUse);

  const Dependencies deps_;
  BlockingService<EncryptedSpool> spool_;
};

}  // namespace lw
