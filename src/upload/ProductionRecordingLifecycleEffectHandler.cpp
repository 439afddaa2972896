#include "upload/ProductionRecordingLifecycleEffectHandler.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "core/Check.h"
#include "core/async/Task.h"

namespace lw {

using Outcome = RecordingLifecycleOutcome;

ServiceEvent uploadRunEvent(Outcome outcome, const std::string& recordingID, bool namedRecording) {
  switch (outcome) {
    case Outcome::partsAccepted:
    case Outcome::finalizedBackupRetained:
      return namedRecording ? ServiceEvent{event::UploadSucceededFor{recordingID}}
                            : ServiceEvent{event::UploadSucceeded{}};
    case Outcome::awaitingKeychain:
      if (namedRecording) return ServiceEvent{event::UploadAwaitsKeychainFor{recordingID}};
      [[fallthrough]];
    case Outcome::retryScheduled:
      return namedRecording ? ServiceEvent{event::UploadFailedFor{recordingID, std::string(toString(outcome))}}
                            : ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::upload}};
    case Outcome::actionRequired:
    case Outcome::staleOperationIgnored:
      return namedRecording ? ServiceEvent{event::UploadFailedFor{recordingID, std::string(toString(outcome))}}
                            : ServiceEvent{event::UploadFailed{std::string(toString(outcome))}};
    case Outcome::authenticationRevoked:
      return namedRecording ? ServiceEvent{event::UploadAuthenticationRevokedFor{recordingID}}
                            : ServiceEvent{event::UploadAuthenticationRevoked{}};
    case Outcome::authenticationRequired:
      return namedRecording ? ServiceEvent{event::UploadAuthenticationRequiredFor{recordingID}}
                            : ServiceEvent{event::UploadAuthenticationRequired{}};
  }
  LW_UNREACHABLE("every outcome is listed above");
}

ServiceEvent finalizeRunEvent(Outcome outcome, const std::string& recordingID, bool namedRecording) {
  switch (outcome) {
    case Outcome::finalizedBackupRetained:
      return namedRecording ? ServiceEvent{event::FinalizationSucceededFor{recordingID}}
                            : ServiceEvent{event::FinalizationSucceeded{}};
    case Outcome::awaitingKeychain:
      // The finalization's run still had parts to send: the recording waits to be uploaded.
      if (namedRecording) return ServiceEvent{event::UploadAwaitsKeychainFor{recordingID}};
      [[fallthrough]];
    case Outcome::retryScheduled:
      return namedRecording ? ServiceEvent{event::FinalizationFailedFor{recordingID, std::string(toString(outcome))}}
                            : ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::finalization}};
    case Outcome::partsAccepted:
    case Outcome::actionRequired:
    case Outcome::staleOperationIgnored:
      return namedRecording ? ServiceEvent{event::FinalizationFailedFor{recordingID, std::string(toString(outcome))}}
                            : ServiceEvent{event::FinalizationFailed{std::string(toString(outcome))}};
    case Outcome::authenticationRevoked:
      return namedRecording ? ServiceEvent{event::FinalizationAuthenticationRevokedFor{recordingID}}
                            : ServiceEvent{event::FinalizationAuthenticationRevoked{}};
    case Outcome::authenticationRequired:
      return namedRecording ? ServiceEvent{event::FinalizationAuthenticationRequiredFor{recordingID}}
                            : ServiceEvent{event::FinalizationAuthenticationRequired{}};
  }
  LW_UNREACHABLE("every outcome is listed above");
}

ProductionRecordingLifecycleEffectHandler::ProductionRecordingLifecycleEffectHandler(
    asio::any_io_executor coreQueue, std::shared_ptr<ProductionRecordingLifecycle> lifecycle,
    std::shared_ptr<AppEffectHandling> fallback, std::shared_ptr<RandomSource> random, DueTransferRetries retries)
    : coreQueue_(std::move(coreQueue)),
      lifecycle_(std::move(lifecycle)),
      fallback_(std::move(fallback)),
      random_(std::move(random)),
      retries_(std::move(retries)) {}

void ProductionRecordingLifecycleEffectHandler::configure(const std::string& recordingID,
                                                          std::int64_t serverMaximumConcurrentUploads) {
  if (recordingID.empty() || configurationOf(recordingID)) return;
  configurations_.push_back(Configuration{recordingID, serverMaximumConcurrentUploads});
}

const ProductionRecordingLifecycleEffectHandler::Configuration*
ProductionRecordingLifecycleEffectHandler::configurationOf(const std::string& recordingID) const {
  const auto found =
      std::find_if(configurations_.begin(), configurations_.end(),
                   [&](const Configuration& configuration) { return configuration.recordingID == recordingID; });
  return found == configurations_.end() ? nullptr : &*found;
}

void ProductionRecordingLifecycleEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  const Configuration* configuration = nullptr;
  bool namedRecording = true;
  Phase phase = Phase::uploadMissingParts;
  if (const auto* upload = effect.getIf<effect::UploadClosedRecording>()) {
    configuration = configurationOf(upload->recordingID);
  } else if (const auto* finalize = effect.getIf<effect::FinalizeClosedRecording>()) {
    configuration = configurationOf(finalize->recordingID);
    phase = Phase::finalizeAfterUpload;
  } else if (effect.is<effect::FinalizeRecording>() || effect.is<effect::UploadProtectedWork>()) {
    // Work not tied to one recording: the first registered one.
    if (!configurations_.empty()) configuration = &configurations_.front();
    namedRecording = false;
    if (effect.is<effect::FinalizeRecording>()) phase = Phase::finalizeAfterUpload;
  }
  if (!configuration) {
    fallback_->handle(effect, send);
    return;
  }
  start(*configuration, namedRecording, send, phase);
}

std::map<std::string, Uuid>& ProductionRecordingLifecycleEffectHandler::operationsOf(Phase phase) {
  return phase == Phase::uploadMissingParts ? uploadOperations_ : finalizeOperations_;
}

void ProductionRecordingLifecycleEffectHandler::start(Configuration configuration, bool namedRecording,
                                                      ServiceEventSender send, Phase phase) {
  if (shutDown_) return;
  std::map<std::string, Uuid>& operations = operationsOf(phase);
  // A run of this kind for this recording is under way: its report is the only one.
  if (operations.contains(configuration.recordingID)) return;
  const Uuid operationID = random_->uuid();
  operations.emplace(configuration.recordingID, operationID);
  keep(spawnTask(coreQueue_, runTask(weak_from_this(), lifecycle_, std::move(configuration), operationID,
                                     namedRecording, std::move(send), phase)));
}

void ProductionRecordingLifecycleEffectHandler::keep(TaskHandle task) {
  std::erase_if(tasks_, [](const TaskHandle& kept) { return kept.isFinished(); });
  tasks_.push_back(std::move(task));
}

void ProductionRecordingLifecycleEffectHandler::shutdown() {
  shutDown_ = true;
  lifecycle_->shutdown();
  for (const TaskHandle& task : tasks_) task.cancel();
  tasks_.clear();
}

asio::awaitable<void> ProductionRecordingLifecycleEffectHandler::runTask(
    std::weak_ptr<ProductionRecordingLifecycleEffectHandler> weakSelf,
    std::shared_ptr<ProductionRecordingLifecycle> lifecycle, Configuration configuration, Uuid operationID,
    bool namedRecording, ServiceEventSender send, Phase phase) {
  const Outcome outcome = co_await lifecycle->run(configuration.recordingID, operationID,
                                                  configuration.serverMaximumConcurrentUploads, phase);
  auto stillWanted = [&]() -> std::shared_ptr<ProductionRecordingLifecycleEffectHandler> {
    std::shared_ptr<ProductionRecordingLifecycleEffectHandler> self = weakSelf.lock();
    if (!self) return nullptr;
    const std::map<std::string, Uuid>& operations = self->operationsOf(phase);
    const auto entry = operations.find(configuration.recordingID);
    if (entry == operations.end() || entry->second != operationID) return nullptr;
    return self;
  };
  if (!stillWanted()) co_return;
  // Core-queue work queued meanwhile goes first.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  std::shared_ptr<ProductionRecordingLifecycleEffectHandler> self = stillWanted();
  if (!self) co_return;
  // The recording's configuration was removed meanwhile: the entry stays, and nothing is sent.
  if (std::find(self->configurations_.begin(), self->configurations_.end(), configuration) ==
      self->configurations_.end()) {
    co_return;
  }
  self->operationsOf(phase).erase(configuration.recordingID);
  if (phase == Phase::finalizeAfterUpload && outcome == Outcome::finalizedBackupRetained) {
    std::erase_if(self->configurations_,
                  [&](const Configuration& kept) { return kept.recordingID == configuration.recordingID; });
  }
  send(phase == Phase::uploadMissingParts ? uploadRunEvent(outcome, configuration.recordingID, namedRecording)
                                          : finalizeRunEvent(outcome, configuration.recordingID, namedRecording));
  // Only a run for a named recording left a row that its Retry takes up again.
  if (namedRecording) self->noteRunEnded(configuration.recordingID, phase, outcome);
}

void ProductionRecordingLifecycleEffectHandler::noteRunEnded(const std::string& recordingID, Phase phase,
                                                             Outcome outcome) {
  if (!retries_.sleeper || !retries_.due || shutDown_) return;
  // A recording held by the keyring waits to be uploaded, whichever run it was.
  if (outcome == Outcome::awaitingKeychain) phase = Phase::uploadMissingParts;
  const auto key = std::make_pair(phase, recordingID);
  // A run the keyring held is tried again like any other, besides when the keychain says it may
  // answer: a keyring unlocked while the run still went on says so no more.
  if (outcome != Outcome::retryScheduled && outcome != Outcome::awaitingKeychain) {
    dueRetries_.erase(key);
    return;
  }
  DueRetry& retry = dueRetries_[key];
  ++retry.attempts;
  ++retry.generation;
  const std::int64_t delay = retries_.policy.delay(retry.attempts, std::nullopt, retries_.jitter);
  keep(spawnTask(coreQueue_, dueRetryTask(weak_from_this(), retries_.sleeper, std::chrono::milliseconds(delay),
                                          recordingID, phase, retry.generation)));
}

asio::awaitable<void> ProductionRecordingLifecycleEffectHandler::dueRetryTask(
    std::weak_ptr<ProductionRecordingLifecycleEffectHandler> weakSelf, Sleeper* sleeper, Duration delay,
    std::string recordingID, Phase phase, std::uint64_t generation) {
  co_await sleeper->sleep(delay);
  const std::shared_ptr<ProductionRecordingLifecycleEffectHandler> self = weakSelf.lock();
  if (!self) co_return;
  const auto found = self->dueRetries_.find(std::make_pair(phase, recordingID));
  if (found == self->dueRetries_.end() || found->second.generation != generation) co_return;
  // Taken up meanwhile (the user's Retry), or no longer this handler's to transfer.
  if (self->operationsOf(phase).contains(recordingID) || !self->configurationOf(recordingID)) co_return;
  self->retries_.due(recordingID, phase);
}

}  // namespace lw
