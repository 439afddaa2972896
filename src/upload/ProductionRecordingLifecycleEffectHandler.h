#pragma once

// The core-queue front of one recording lifecycle: each upload or finalize effect of a registered
// closed recording becomes one lifecycle run on a task of its own, and the run's outcome comes
// back as one service event. At most one upload run and one finalize run per recording are
// started from here at a time; a run whose result is no longer wanted reports nothing. Every
// other effect goes to the fallback unchanged. No task is cancelled from here but at shutdown,
// the application's quit: its runs end where they are (their outcome is read at the next launch,
// as after a crash), and none starts after it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Random.h"
#include "core/Uuid.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "upload/ClosedRecordingTransferHandling.h"
#include "upload/ProductionRecordingLifecycle.h"
#include "upload/RecordingRetryPolicy.h"

namespace lw {

// A recording's transfer that ended asking to be tried again later is due again after the retry
// policy's back-off, which grows with each such end in a row: without this, nothing but the
// user's Retry or a restart would take it up while the application runs. `due` hears of it on
// the core queue and decides whether it runs (the road of the user's Retry, when uploads are
// automatic); a run of that kind under way, or a newer due time, makes it stale.
struct DueTransferRetries {
  // Carries the waits; outlives the handler. None: transfers are only tried again on request.
  Sleeper* sleeper = nullptr;
  RecordingRetryPolicy policy;
  RandomWordSource jitter;
  std::function<void(const std::string& recordingID, RecordingLifecyclePhase phase)> due;
};

class ProductionRecordingLifecycleEffectHandler final
    : public ClosedRecordingTransferHandling,
      public std::enable_shared_from_this<ProductionRecordingLifecycleEffectHandler> {
 public:
  // `coreQueue` is the executor the handler, its tasks' reports and the send callbacks run on.
  ProductionRecordingLifecycleEffectHandler(asio::any_io_executor coreQueue,
                                            std::shared_ptr<ProductionRecordingLifecycle> lifecycle,
                                            std::shared_ptr<AppEffectHandling> fallback,
                                            std::shared_ptr<RandomSource> random,
                                            DueTransferRetries retries = {});

  // An empty id is ignored.
  void configure(const std::string& recordingID, std::int64_t serverMaximumConcurrentUploads) override;
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  void shutdown() override;

 private:
  struct Configuration {
    std::string recordingID;
    std::int64_t serverMaximumConcurrentUploads = 1;
    bool operator==(const Configuration&) const = default;
  };
  using Phase = RecordingLifecyclePhase;

  const Configuration* configurationOf(const std::string& recordingID) const;
  void start(Configuration configuration, bool namedRecording, ServiceEventSender send, Phase phase);
  void keep(TaskHandle task);
  std::map<std::string, Uuid>& operationsOf(Phase phase);
  // After a run's report: a retry later is made due, any other end clears the back-off.
  void noteRunEnded(const std::string& recordingID, Phase phase, RecordingLifecycleOutcome outcome);
  static asio::awaitable<void> dueRetryTask(std::weak_ptr<ProductionRecordingLifecycleEffectHandler> weakSelf,
                                            Sleeper* sleeper, Duration delay, std::string recordingID, Phase phase,
                                            std::uint64_t generation);
  static asio::awaitable<void> runTask(std::weak_ptr<ProductionRecordingLifecycleEffectHandler> weakSelf,
                                       std::shared_ptr<ProductionRecordingLifecycle> lifecycle,
                                       Configuration configuration, Uuid operationID, bool namedRecording,
                                       ServiceEventSender send, Phase phase);

  asio::any_io_executor coreQueue_;
  std::shared_ptr<ProductionRecordingLifecycle> lifecycle_;
  std::shared_ptr<AppEffectHandling> fallback_;
  std::shared_ptr<RandomSource> random_;
  std::vector<Configuration> configurations_;
  std::map<std::string, Uuid> uploadOperations_;
  std::map<std::string, Uuid> finalizeOperations_;
  struct DueRetry {
    // Runs in a row that ended asking for a retry.
    std::int64_t attempts = 0;
    // Of the latest due time; an earlier one is stale.
    std::uint64_t generation = 0;
  };
  DueTransferRetries retries_;
  std::map<std::pair<Phase, std::string>, DueRetry> dueRetries_;
  // The runs and due retries started, for shutdown to cancel; finished ones are dropped as new
  // ones start.
  std::vector<TaskHandle> tasks_;
  bool shutDown_ = false;
};

// The service event that reports a run's outcome. `namedRecording` tells whether the effect named
// the recording; the events without a recording answer the effects that did not.
ServiceEvent uploadRunEvent(RecordingLifecycleOutcome outcome, const std::string& recordingID, bool namedRecording);
ServiceEvent finalizeRunEvent(RecordingLifecycleOutcome outcome, const std::string& recordingID, bool namedRecording);

}  // namespace lw
