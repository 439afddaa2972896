// Keeping the capture claim alive, and learning from the capture's own events whether it started.
// A heartbeat whose outcome is open keeps its key and its first instant, so the next one for the
// same recording is the same request and the lease is still counted from when it was first sent.

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "association/ProductionAssociatedCaptureRuntime.h"
#include "core/Check.h"

namespace lw {
namespace {

using ClaimError = AssociatedCaptureClaimError;

// The pause before the one repeat of a heartbeat that failed in passing; a delay the deployment
// asks for is not waited for, as the lease would run out meanwhile.
constexpr Duration kHeartbeatRepeatDelay = std::chrono::seconds(1);

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<ProductionAssociatedCaptureRuntime::HeartbeatReceipt> ProductionAssociatedCaptureRuntime::sendHeartbeat(
    std::string recordingID, ActiveDeviceSession held, std::uint64_t generation, std::function<bool()> proceed) {
  const auto keepAlive = shared_from_this();
  PendingLifecycleOperation operation;
  if (fields_.pendingHeartbeat && fields_.pendingHeartbeat->recordingID == recordingID) {
    operation = *fields_.pendingHeartbeat;
  } else {
    CaptureClaimOperationIdentity identity =
        CaptureClaimOperationIdentity::validated(CaptureClaimOperationIdentity::Purpose::heartbeat, deps_.keys->makeKey());
    operation = PendingLifecycleOperation{recordingID, std::move(identity), deps_.clock->wallNow()};
    fields_.pendingHeartbeat = operation;
  }
  const std::shared_ptr<AssociatedCaptureClaimAPI> api = deps_.api;
  ClaimOperation<CaptureClaimHeartbeat> request = [api, recordingID,
                                                   identity = operation.identity](const ActiveDeviceSession& session) {
    return api->heartbeat(session.deployment, session.accessToken, recordingID, identity);
  };
  bool first = true;
  for (;;) {
    if (!proceed()) throw ClaimError(ClaimError::Cancelled{});
    std::exception_ptr error;
    try {
      const CaptureClaimHeartbeat answer = co_await performClaimRequest(held, generation, request);
      clearPendingLifecycleOperation(recordingID, operation.identity, PendingField::heartbeat);
      co_return HeartbeatReceipt{answer, operation.attemptStartedAt};
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    const bool unknown = isClaimOutcomeUnknown(error);
    if (unknown && first) {
      co_await deps_.sleeper->sleep(kHeartbeatRepeatDelay);
      first = false;
      continue;
    }
    // An open outcome stays pending: the next heartbeat resends it with the same key.
    if (!unknown) clearPendingLifecycleOperation(recordingID, operation.identity, PendingField::heartbeat);
    std::rethrow_exception(error);
  }
}

void ProductionAssociatedCaptureRuntime::handleRunEvent(const ServiceEvent& event, const RunContext& run) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  if (fields_.activeRunGeneration != run.runGeneration) return;
  if (fields_.startWasConfirmed) {
    if (event.is<event::ClosedRecordingReadyForUpload>()) {
      observe(event);
      run.send(event);
      return;
    }
    if (event.is<event::RecordingStarted>() || event.is<event::RecordingStartFailed>()) return;
    run.send(event);
    return;
  }
  if (event.is<event::TrackDegraded>() || event.is<event::TrackFailed>()) return;
  if (event.is<event::SystemAudioCaptureStarted>()) {
    run.send(event);
    return;
  }
  if (fields_.preparation != run.attempt) return;
  fields_.preparation.reset();
  if (event.is<event::RecordingStarted>()) {
    fields_.startWasConfirmed = true;
    run.send(event::AssociatedRecordingStartedFor{run.attempt, AssociatedCaptureActive{run.recordingID}});
    startHeartbeat(run.receipt, run.recordingID, run.send);
    return;
  }
  // A failed start ends the run; anything else before the start means the capture is not what
  // this run began, so it is cancelled and the outcome left open.
  const bool failed = event.is<event::RecordingStartFailed>();
  fields_.activeRunGeneration.reset();
  if (!failed && fields_.ownsAssociatedCapture) deps_.recording->cancelRecording();
  fields_.ownsAssociatedCapture = false;
  fields_.active.reset();
  fields_.activeSession.reset();
  fields_.activeSessionGeneration.reset();
  dropPendingHeartbeat(run.recordingID);
  run.send(event::AssociatedRecordingPreparationFailedFor{run.attempt, !failed});
}

void ProductionAssociatedCaptureRuntime::startHeartbeat(const HeartbeatReceipt& receipt, const std::string& recordingID,
                                                        const ServiceEventSender& send) {
  cancelHeartbeatTask();
  std::optional<CaptureClaimLeaseSchedule> schedule;
  try {
    schedule = CaptureClaimLeaseSchedule::of(receipt.heartbeat, receipt.attemptStartedAt);
  } catch (const std::exception&) {
    send(event::AssociatedHeartbeatFailedFor{recordingID, true});
    return;
  }
  fields_.heartbeatTask = spawnTask(deps_.coreQueue, runHeartbeatLoop(weak_from_this(), *schedule, recordingID, send));
}

asio::awaitable<void> ProductionAssociatedCaptureRuntime::runHeartbeatLoop(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, CaptureClaimLeaseSchedule schedule,
    std::string recordingID, ServiceEventSender send) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // Not owned: a sleeper that held this task while the task held it would keep both alive for
  // good. The sleeper outlives the runtime and the core queue's tasks.
  Sleeper* sleeper = nullptr;
  Duration wait{};
  {
    const auto self = weakSelf.lock();
    if (!self) co_return;
    sleeper = self->deps_.sleeper.get();
    wait = std::max(Duration::zero(), schedule.nextAttemptAt - self->deps_.clock->wallNow());
  }
  // Nothing holds the runtime while the loop sleeps: releasing it cancels this task.
  std::exception_ptr error;
  try {
    co_await sleeper->sleep(wait);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (isCancelled(cancellation)) co_return;
  auto self = weakSelf.lock();
  if (!self) co_return;
  const auto reportFailure = [&self, &recordingID, &send](const std::exception_ptr& failure) {
    if (!self->isActiveRecording(recordingID)) return;
    self->fields_.heartbeatTask.reset();
    send(event::AssociatedHeartbeatFailedFor{recordingID, isClaimOutcomeUnknown(failure)});
  };
  if (error) {
    reportFailure(error);
    co_return;
  }
  const Fields& fields = self->fields_;
  if (!self->isActiveRecording(recordingID) || !fields.activeSession || !fields.activeSessionGeneration) co_return;
  const ActiveDeviceSession held = *fields.activeSession;
  const std::uint64_t generation = *fields.activeSessionGeneration;
  // A session replaced or re-paired meanwhile ends the loop without a word: its claim is not ours
  // to renew under another session.
  if (!co_await self->isSessionCurrent(held, generation)) co_return;
  if (isCancelled(cancellation)) co_return;

  // Named first: g++ 12 destroys a closure twice when it is a temporary of a full-expression that
  // awaits.
  std::function<bool()> proceed = [weakSelf, recordingID, cancellation] {
    const auto runtime = weakSelf.lock();
    return runtime && runtime->isActiveRecording(recordingID) && !isCancelled(cancellation);
  };
  std::optional<HeartbeatReceipt> receipt;
  try {
    receipt = co_await self->sendHeartbeat(recordingID, held, generation, std::move(proceed));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (isCancelled(cancellation)) co_return;
  if (error) {
    reportFailure(error);
    co_return;
  }
  if (self->isActiveRecording(recordingID)) self->startHeartbeat(*receipt, recordingID, send);
}

}  // namespace lw
