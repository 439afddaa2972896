// The effect handler's own tasks: the local deletions, the ad-hoc runtime preparation, the
// retention sweep and the start of the retained-recording flows.

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "association/ProductionAssociatedCaptureRuntime.h"
#include "composition/NormalAppEffectHandler.h"
#include "core/Check.h"
#include "spool/RecordingRetentionSidecar.h"

namespace lw {

namespace {

constexpr const char* kLocalCleanupFailed = "local_cleanup_failed";
constexpr const char* kAuthenticationRequired = "authentication_required";

asio::awaitable<bool> isCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void NormalAppEffectHandler::startOwnTask(const AppEffect& effect, const ServiceEventSender& send) {
  if (const auto* e = effect.getIf<effect::DeleteConfirmedLocalBackup>()) {
    if (!spoolCalls_) return sendLater(send, event::BackupDeletionFailed{e->recordingID});
    spawnTask(deps_.coreQueue, deleteConfirmedLocalBackup(shared_from_this(), e->recordingID, e->request, send));
  } else if (const auto* e = effect.getIf<effect::DeleteFailedRecording>()) {
    if (!spoolCalls_) return sendLater(send, event::FailedRecordingDeletionFailed{e->recordingID, kLocalCleanupFailed});
    spawnTask(deps_.coreQueue, deleteFailedRecording(shared_from_this(), e->recordingID, e->request, send));
  } else if (const auto* e = effect.getIf<effect::RetryUploadAfterPendingDeletion>()) {
    if (!spoolCalls_) return sendLater(send, event::UploadFailedFor{e->recordingID});
    spawnTask(deps_.coreQueue, retryUploadAfterPendingDeletion(weak_from_this(), spoolCalls_, e->recordingID, send));
  } else if (const auto* e = effect.getIf<effect::RequestRecordingReprocess>()) {
    startRetainedRecordingFlow(RetainedFlow::reprocess, e->recordingID, send);
  } else if (const auto* e = effect.getIf<effect::ReuploadRetainedRecording>()) {
    startRetainedRecordingFlow(RetainedFlow::reupload, e->recordingID, send);
  } else {
    LW_UNREACHABLE("only the local and retained-recording effects run as the handler's own tasks");
  }
}

// Local deletions.

asio::awaitable<void> NormalAppEffectHandler::deleteConfirmedLocalBackup(std::shared_ptr<NormalAppEffectHandler> self,
                                                                         std::string recordingID, Uuid confirmation,
                                                                         ServiceEventSender send) {
  const auto spool = self->spoolCalls_;
  const auto clock = self->deps_.clock;
  const WallDate confirmedAt = clock->wallNow();
  // Every spool call below is a named lambda, not a temporary inside the co_await expression:
  // g++ 12 destroys such a temporary's captures twice.
  const std::string evidence = confirmation.uppercaseString();
  try {
    const auto load = [recordingID](EncryptedSpool& s) { return s.loadRetentionSidecar(recordingID); };
    const auto sidecar = co_await spool->call(load);
    // An earlier attempt that prepared the cleanup already proved what it had to.
    const bool prepared =
        sidecar && sidecar->retention().state == RecordingRetentionSidecar::Retention::State::cleanupPending;
    if (!prepared) {
      const WallDate now = clock->wallNow();
      const auto prepare = [recordingID, confirmedAt, evidence, now](EncryptedSpool& s) {
        s.prepareExplicitDeletion(recordingID, confirmedAt, evidence, now);
      };
      co_await spool->call(prepare);
    }
    const WallDate removedAt = clock->wallNow();
    const auto remove = [recordingID, removedAt](EncryptedSpool& s) { s.removeRetainedBackup(recordingID, removedAt); };
    co_await spool->call(remove);
  } catch (const std::exception&) {
    send(event::BackupDeletionFailed{recordingID});
    co_return;
  }
  send(event::BackupDeletionSucceeded{recordingID});
  self->refreshProtectedWork(send);
}

asio::awaitable<void> NormalAppEffectHandler::deleteFailedRecording(std::shared_ptr<NormalAppEffectHandler> self,
                                                                    std::string recordingID, Uuid confirmation,
                                                                    ServiceEventSender send) {
  const auto spool = self->spoolCalls_;
  const WallDate confirmedAt = self->deps_.clock->wallNow();
  const std::string evidence = confirmation.uppercaseString();
  try {
    const auto begin = [recordingID, confirmedAt, evidence](EncryptedSpool& s) {
      s.beginFailedRecordingDeletion(recordingID, confirmedAt, evidence);
    };
    co_await spool->call(begin);
    const auto complete = [recordingID](EncryptedSpool& s) { s.completeFailedRecordingDeletion(recordingID); };
    co_await spool->call(complete);
  } catch (const std::exception&) {
    send(event::FailedRecordingDeletionFailed{recordingID, kLocalCleanupFailed});
    co_return;
  }
  send(event::FailedRecordingDeletionSucceeded{recordingID});
  self->refreshProtectedWork(send);
}

asio::awaitable<void> NormalAppEffectHandler::retryUploadAfterPendingDeletion(
    std::weak_ptr<NormalAppEffectHandler> weakSelf, std::shared_ptr<BlockingService<EncryptedSpool>> spool,
    std::string recordingID, ServiceEventSender send) {
  try {
    const auto withdraw = [recordingID](EncryptedSpool& s) { s.withdrawFailedRecordingDeletion(recordingID); };
    co_await spool->call(withdraw);
  } catch (const std::exception&) {
    send(event::UploadFailedFor{recordingID});
    co_return;
  }
  // The upload's own answers follow; the withdrawal has none.
  if (const auto self = weakSelf.lock()) self->handle(effect::UploadClosedRecording{recordingID}, send);
}

// Ad-hoc runtime preparation.

void NormalAppEffectHandler::prepareAdHocRecordingRuntime(Uuid operation, const ServiceEventSender& send) {
  ++adHocRuntimePreparationEpoch_;
  if (adHocRuntimePreparationTask_) adHocRuntimePreparationTask_->cancel();
  // A start that arrives while the runtime is being built is refused by the inert handler.
  adHoc_ = deps_.inertAdHoc;
  adHocRuntimePreparationTask_ = spawnTask(
      deps_.coreQueue, prepareAdHocRuntimeTask(weak_from_this(), adHocRuntimePreparationEpoch_, operation, send));
}

void NormalAppEffectHandler::invalidateAdHocRecordingRuntime() {
  ++adHocRuntimePreparationEpoch_;
  if (adHocRuntimePreparationTask_) adHocRuntimePreparationTask_->cancel();
  adHocRuntimePreparationTask_.reset();
  adHoc_ = deps_.inertAdHoc;
  if (retentionSweepTask_) retentionSweepTask_->cancel();
  retentionSweepTask_.reset();
}

asio::awaitable<void> NormalAppEffectHandler::prepareAdHocRuntimeTask(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                                      std::uint64_t epoch, Uuid operation,
                                                                      ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self || co_await isCancelled() || self->adHocRuntimePreparationEpoch_ != epoch) co_return;
  std::shared_ptr<AppEffectHandling> prepared;
  try {
    prepared = co_await self->deps_.services->installAdHocRecordingRuntime(self);
  } catch (const std::exception&) {
    prepared = nullptr;
  }
  // A newer preparation or an invalidation owns the runtime now; this one must not replace it.
  if (co_await isCancelled() || self->adHocRuntimePreparationEpoch_ != epoch) co_return;
  self->adHocRuntimePreparationTask_.reset();
  if (!prepared) {
    send(event::AdHocRecordingRuntimeUnavailableFor{operation});
    co_return;
  }
  self->adHoc_ = std::move(prepared);
  send(event::AdHocRecordingRuntimePreparedFor{operation});
  self->restartRetentionSweep(send);
  self->refreshProtectedWork(send);
}

// Retention sweep.

void NormalAppEffectHandler::restartRetentionSweep(const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the effect handler runs on the core queue only");
  if (retentionSweepTask_) retentionSweepTask_->cancel();
  retentionSweepTask_.reset();
  // A transfer still answering after the shutdown hook ran starts no new sweep.
  if (shutDown_ || !deps_.recoverySpool || !deps_.sessionProvider || !deps_.retainedFlows) return;
  retentionSweepTask_ = spawnTask(
      deps_.coreQueue, runRetentionSweep(weak_from_this(), deps_.retainedFlows, deps_.clock, deps_.sleeper, send));
}

asio::awaitable<void> NormalAppEffectHandler::runRetentionSweep(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                                std::shared_ptr<RetainedRecordingFlowing> flows,
                                                                std::shared_ptr<const Clock> clock,
                                                                std::shared_ptr<Sleeper> sleeper,
                                                                ServiceEventSender send) {
  using std::chrono::seconds;
  constexpr Duration kPassInterval = seconds{3600};
  constexpr Duration kLongestSleep = seconds{60};
  constexpr Duration kShortestSleep = seconds{1};
  constexpr Duration kFirstPollDelay = seconds{15};

  if (co_await isCancelled()) co_return;
  WallDate nextPass = WallDate::min();
  std::vector<ProcessingWatch> watches;
  int step = 0;
  for (;;) {
    if (const auto self = weakSelf.lock(); self && self->deps_.associatedRuntime) {
      const auto runtime = self->deps_.associatedRuntime;
      co_await runtime->processPendingWork(send);
    }
    const WallDate now = clock->wallNow();
    if (now >= nextPass) {
      // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
      watches.clear();
      if (!weakSelf.expired()) watches = co_await flows->refreshRetainedRecordingStatuses(send);
      nextPass = clock->wallNow() + kPassInterval;
      step = 0;
    } else if (!watches.empty()) {
      if (!weakSelf.expired()) {
        ProcessingPollResult result = co_await flows->pollProcessingWatches(watches, send);
        watches = std::move(result.remaining);
        step = result.changed ? 0 : std::min(step + 1, 2);
      } else {
        watches.clear();
        step = std::min(step + 1, 2);
      }
    }
    if (co_await isCancelled()) co_return;
    Duration delay = std::max(Duration{nextPass - clock->wallNow()}, kShortestSleep);
    if (!watches.empty()) delay = std::min(delay, kFirstPollDelay * (1 << step));
    delay = std::min(delay, kLongestSleep);
    co_await sleeper->sleep(delay);  // a cancelled sleep throws and ends the task
    if (co_await isCancelled()) co_return;
  }
}

// Retained-recording flows.

void NormalAppEffectHandler::startRetainedRecordingFlow(RetainedFlow flow, const std::string& recordingID,
                                                        const ServiceEventSender& send) {
  if (flow == RetainedFlow::reprocess) {
    // Two overlapping runs for one recording could each make their own idempotency key, and the
    // server would act twice: a second request waits until the first one has answered.
    auto& queue = reprocessQueues_[recordingID];
    queue.push_back(send);
    if (queue.size() > 1) return;
  }
  spawnTask(deps_.coreQueue, retainedRecordingFlow(weak_from_this(), flow, recordingID, send));
}

asio::awaitable<void> NormalAppEffectHandler::retainedRecordingFlow(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                                    RetainedFlow flow, std::string recordingID,
                                                                    ServiceEventSender send) {
  const auto self = weakSelf.lock();
  if (!self) co_return;
  const bool reprocess = flow == RetainedFlow::reprocess;
  if (!self->deps_.recoverySpool || !self->deps_.sessionProvider || !self->deps_.retainedFlows) {
    if (reprocess) {
      send(event::ReprocessRequestFailed{recordingID, kAuthenticationRequired});
    } else {
      send(event::ReuploadFailed{recordingID, kAuthenticationRequired});
    }
  } else if (reprocess) {
    // An accepted request restarts the sweep, which then watches the server's processing.
    const ServiceEventSender relay = [weakSelf, send](ServiceEvent event) {
      const bool requested = event.getIf<event::ReprocessRequested>() != nullptr;
      send(std::move(event));
      if (const auto handler = weakSelf.lock(); handler && requested) handler->restartRetentionSweep(send);
    };
    co_await self->deps_.retainedFlows->requestRecordingReprocess(recordingID, relay);
  } else {
    co_await self->deps_.retainedFlows->reuploadRetainedRecording(recordingID, send);
  }
  if (!reprocess) co_return;
  auto found = self->reprocessQueues_.find(recordingID);
  if (found == self->reprocessQueues_.end() || found->second.empty()) {
    LW_UNREACHABLE("a reprocess run stays queued until it ends");
  }
  found->second.pop_front();
  if (found->second.empty()) {
    self->reprocessQueues_.erase(found);
    co_return;
  }
  spawnTask(self->deps_.coreQueue, retainedRecordingFlow(weakSelf, flow, recordingID, found->second.front()));
}

}  // namespace lw
