#pragma once

// The core-queue front of one recording lifecycle: each upload or finalize effect of a registered
// closed recording becomes one lifecycle run on a task of its own, and the run's outcome comes
// back as one service event. At most one upload run and one finalize run per recording are
// started from here at a time; a run whose result is no longer wanted reports nothing. Every
// other effect goes to the fallback unchanged. No task is ever cancelled from here.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Random.h"
#include "core/Uuid.h"
#include "upload/ClosedRecordingTransferHandling.h"
#include "upload/ProductionRecordingLifecycle.h"

namespace lw {

class ProductionRecordingLifecycleEffectHandler final
    : public ClosedRecordingTransferHandling,
      public std::enable_shared_from_this<ProductionRecordingLifecycleEffectHandler> {
 public:
  // `coreQueue` is the executor the handler, its tasks' reports and the send callbacks run on.
  ProductionRecordingLifecycleEffectHandler(asio::any_io_executor coreQueue,
                                            std::shared_ptr<ProductionRecordingLifecycle> lifecycle,
                                            std::shared_ptr<AppEffectHandling> fallback,
                                            std::shared_ptr<RandomSource> random);

  // An empty id is ignored.
  void configure(const std::string& recordingID, std::int64_t serverMaximumConcurrentUploads) override;
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;

 private:
  struct Configuration {
    std::string recordingID;
    std::int64_t serverMaximumConcurrentUploads = 1;
    bool operator==(const Configuration&) const = default;
  };
  using Phase = RecordingLifecyclePhase;

  const Configuration* configurationOf(const std::string& recordingID) const;
  void start(Configuration configuration, bool namedRecording, ServiceEventSender send, Phase phase);
  std::map<std::string, Uuid>& operationsOf(Phase phase);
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
};

// The service event that reports a run's outcome. `namedRecording` tells whether the effect named
// the recording; the events without a recording answer the effects that did not.
ServiceEvent uploadRunEvent(RecordingLifecycleOutcome outcome, const std::string& recordingID, bool namedRecording);
ServiceEvent finalizeRunEvent(RecordingLifecycleOutcome outcome, const std::string& recordingID, bool namedRecording);

}  // namespace lw
