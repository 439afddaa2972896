#pragma once

// Moves one closed recording from the spool to the server: creates the server recording, uploads
// the parts the server does not hold yet, finalizes and confirms the finalization. Every step is
// written to the recording's retention sidecar and operation ledger before it is sent and after
// its answer, so that a later run — after a retry time, a restart or a crash — takes the work up
// again from the spool's files, under the same idempotency keys. No run throws: every failure is
// an outcome, and a local step that fails ends the run with actionRequired while what earlier
// steps wrote stays.
//
// An actor on its own strand. Two runs of one recording and phase share one transfer; runs of the
// two phases of one recording follow one another. The spool is called on the blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Random.h"
#include "core/Uuid.h"
#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "core/async/WorkerPool.h"
#include "spool/EncryptedSpool.h"
#include "upload/RecordingLifecycleRules.h"
#include "upload/RecordingPartUploadScheduler.h"
#include "upload/RecordingUploadCoordinator.h"

namespace lw {

class ProductionRecordingLifecycle : public std::enable_shared_from_this<ProductionRecordingLifecycle> {
 public:
  using Outcome = RecordingLifecycleOutcome;
  using Phase = RecordingLifecyclePhase;

  // `blocking` runs the spool's calls; `clock` gives the current time of retry times and cleanups;
  // `random` the keys of new operations.
  ProductionRecordingLifecycle(ActorStrand strand, asio::any_io_executor blocking,
                               std::shared_ptr<EncryptedSpool> spool,
                               std::shared_ptr<RecordingUploadCoordinator> upload,
                               std::shared_ptr<RecordingPartUploadScheduler> scheduler,
                               std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random);
  ProductionRecordingLifecycle(const ProductionRecordingLifecycle&) = delete;
  ProductionRecordingLifecycle& operator=(const ProductionRecordingLifecycle&) = delete;

  // One run toward `phase`. A limit below 1 is actionRequired at once. The operation id tags the
  // caller's piece of work; the lifecycle does not look at it. A caller that stops waiting does
  // not stop the transfer.
  asio::awaitable<Outcome> run(std::string recordingID, Uuid operationID, std::int64_t serverMaximumConcurrentUploads,
                               Phase phase);

  // The application's quit: every transfer under way ends where it is, as if its caller were
  // cancelled (a wait for the deployment's retry hint among it), and a run asked for after this
  // ends at once without a transfer. What the steps before wrote stays; the rest is read again at
  // the next launch. Thread-safe.
  void shutdown();

  // Whether the server's status proves that it finalized exactly the local recording; if so, the
  // finalization is recorded (acknowledgements, manifest, sidecar, ledger) and the local backup
  // removed at once when a fresh status read allows it. Throws the error of a failing local step.
  asio::awaitable<bool> confirmFinalization(RecordingStatus status, SpoolManifest manifest, std::string recordingID,
                                            RecordingOperationIdentity identity);

  const ActorStrand& strand() const { return strand_; }

 private:
  struct ActiveTransfer;
  using TransferKey = std::pair<std::string, Phase>;

  asio::awaitable<Outcome> runOnStrand(std::string recordingID, std::int64_t limit, Phase phase);
  static asio::awaitable<void> transferTask(std::weak_ptr<ProductionRecordingLifecycle> weakSelf,
                                            std::string recordingID, std::int64_t limit, Phase phase,
                                            std::shared_ptr<ActiveTransfer> active);
  asio::awaitable<Outcome> transfer(std::string recordingID, std::int64_t limit, Phase phase);
  asio::awaitable<Outcome> transferChain(std::string recordingID, std::int64_t limit, Phase phase);
  asio::awaitable<Outcome> partStep(std::string recordingID, std::string serverID, std::int64_t limit, Phase phase,
                                    std::optional<RecordingDurableOperationLedger> ledger);
  asio::awaitable<Outcome> finalizeStep(std::string recordingID, Phase phase, std::string serverID,
                                        std::optional<RecordingDurableOperationLedger> ledger, SpoolManifest manifest);
  asio::awaitable<bool> confirmOnStrand(RecordingStatus status, SpoolManifest manifest, std::string recordingID,
                                        RecordingOperationIdentity identity);

  // Runs `function(spool)`, or the spool's `method` with `args`, on the blocking pool after the
  // calls before it, and resumes here with its result or error.
  template <class Function>
  asio::awaitable<std::invoke_result_t<Function&, EncryptedSpool&>> spoolRun(Function function);
  template <class Method, class... Args>
  asio::awaitable<std::invoke_result_t<Method, EncryptedSpool&, Args&...>> spoolCall(Method method, Args... args);

  ActorStrand strand_;
  // What the part bodies stream from, outside the strand, each attempt opening its part on
  // `blocking_`.
  asio::any_io_executor blocking_;
  std::shared_ptr<EncryptedSpool> spool_;
  // Called from the strand only.
  BlockingService<EncryptedSpool> spoolCalls_;
  std::shared_ptr<RecordingUploadCoordinator> upload_;
  std::shared_ptr<RecordingPartUploadScheduler> scheduler_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  // Touched on the strand only. A transfer stands in both maps, or in neither.
  std::map<TransferKey, std::shared_ptr<ActiveTransfer>> activeTransfers_;
  std::map<std::string, std::shared_ptr<ActiveTransfer>> activeRecordingTransfers_;
  bool shutDown_ = false;
};

}  // namespace lw
