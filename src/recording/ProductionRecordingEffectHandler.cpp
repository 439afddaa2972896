/*
 * Routes recording effects between three handlers and moves one recording through its phases:
 * prepare makes it active in `ready`, a begin effect starts its capture, a stop leads to the
 * manifest close, and a successful close hands it to the transfer. Capture events come back
 * through a relay bound to the recording's generation, and each asynchronous step checks that
 * generation again after waiting. `active_` holds the recording, `preparing_` the claim of a build
 * in flight, and `closeTask_` the cancel flag of a running close. Phases change before outside
 * code is called, because that code may call back at once.
 */
#include "recording/ProductionRecordingEffectHandler.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "capture/CaptureEffectHandler.h"
#include "core/Check.h"
#include "core/async/ActorCall.h"
#include "core/async/Task.h"

namespace lw {
namespace {

// A real function instead of an empty sender: the event and close paths call `send` without
// testing it, and calling an empty std::function throws.
void sendNothing(ServiceEvent) {}

// Lets the work already queued on the coroutine's executor run first.
asio::awaitable<void> yieldToExecutor() {
  // post always queues the resumption, whereas dispatch could continue inline and let nothing else
  // run in between.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// The constructor is private, so std::make_shared can't reach it. Shared ownership is required
// because the relays and tasks take weak_from_this().
std::shared_ptr<ProductionRecordingEffectHandler> ProductionRecordingEffectHandler::make(
    asio::any_io_executor coreQueue, std::shared_ptr<ClosedRecordingTransferHandling> transfer,
    std::shared_ptr<AppEffectHandling> fallback, std::shared_ptr<ApplicationLifecycleAdapting> lifecycle) {
  if (!transfer || !fallback || !lifecycle) {
    throw std::invalid_argument("ProductionRecordingEffectHandler: missing dependency");
  }
  return std::shared_ptr<ProductionRecordingEffectHandler>(new ProductionRecordingEffectHandler(
      std::move(coreQueue), std::move(transfer), std::move(fallback), std::move(lifecycle)));
}

ProductionRecordingEffectHandler::ProductionRecordingEffectHandler(
    asio::any_io_executor coreQueue, std::shared_ptr<ClosedRecordingTransferHandling> transfer,
    std::shared_ptr<AppEffectHandling> fallback, std::shared_ptr<ApplicationLifecycleAdapting> lifecycle)
    : coreQueue_(std::move(coreQueue)),
      transfer_(std::move(transfer)),
      fallback_(std::move(fallback)),
      lifecycle_(std::move(lifecycle)) {}

// A close still running shares this flag and holds its own reference to the closer, so both
// outlive the handler; the task sees the flag and ends without reporting.
ProductionRecordingEffectHandler::~ProductionRecordingEffectHandler() {
  if (closeTask_) *closeTask_ = true;
}

void ProductionRecordingEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the production recording handler runs on the core queue only");
  if (effect.is<effect::BeginRecording>()) {
    beginRecording(effect, send);
  } else if (effect.is<effect::UploadClosedRecording>() || effect.is<effect::FinalizeClosedRecording>()) {
    // These two keep the caller's own sender, so their answers arrive whatever recording is
    // active, unlike the legacy transfers below.
    transfer_->handle(effect, send);
  } else if (effect.is<effect::StopRecording>()) {
    stopRecordingEffect(effect, send);
  } else if (effect.is<effect::FinalizeRecording>() || effect.is<effect::UploadProtectedWork>()) {
    // A recording of its own is on its way; the legacy transfer waits for the next request.
    if (!active_) relayLegacyTransfer(effect, send);
  } else {
    fallback_->handle(effect, send);
  }
}

// Only a prepared recording that has not begun takes the effect. Without one, or once it is
// starting or later, the effect goes to the fallback, so one capture is never begun twice.
void ProductionRecordingEffectHandler::beginRecording(const AppEffect& effect, const ServiceEventSender& send) {
  if (!active_ || (active_->phase != LifecyclePhase::ready && active_->phase != LifecyclePhase::transferReady)) {
    fallback_->handle(effect, send);
    return;
  }
  // Set before the call: a RecordingStarted reported from inside it is accepted only in
  // `starting`.
  active_->phase = LifecyclePhase::starting;
  const std::int64_t generation = active_->generation;
  // The capture handler may report inside the call: hold it while it runs.
  const std::shared_ptr<AppEffectHandling> capture = active_->capture;
  // A start failure reported inside this call releases `active_`, so nothing may read it
  // afterwards.
  capture->handle(effect, captureRelay(generation, send));
}

// The weak reference keeps a stored sender from prolonging this handler's life. The generation is
// bound by value: a late event from recording 3 fails isActive(3) once recording 4 is active, and
// is dropped.
ServiceEventSender ProductionRecordingEffectHandler::captureRelay(std::int64_t generation,
                                                                  const ServiceEventSender& send) {
  std::weak_ptr<ProductionRecordingEffectHandler> weakSelf = weak_from_this();
  return [weakSelf, generation, send](ServiceEvent event) {
    if (auto self = weakSelf.lock()) self->observeCaptureEvent(event, generation, send);
  };
}

void ProductionRecordingEffectHandler::stopRecordingEffect(const AppEffect& effect, const ServiceEventSender& send) {
  if (!active_) {
    fallback_->handle(effect, send);
    return;
  }
  switch (active_->phase) {
    case LifecyclePhase::ready:
    case LifecyclePhase::transferReady:
      fallback_->handle(effect, send);
      return;
    case LifecyclePhase::starting:
    case LifecyclePhase::capturing:
      stopCapture(active_->generation, send);
      return;
    // The first stop already leads to the close, and the outcome goes to that stop's sender; this
    // one is not used.
    case LifecyclePhase::stopping:
    case LifecyclePhase::closing:
      return;
    // In close recovery the capture has already ended, so a further stop request serves as the
    // retry of the close.
    case LifecyclePhase::closeRecovery:
      closeRecording(active_->generation, send);
      return;
  }
  LW_UNREACHABLE("every phase is listed above");
}

// An answer counts only if no preparation was accepted since the effect was forwarded. Forwarded
// at 2, it is dropped once a preparation has raised the counter to 3, even if that preparation
// then failed and nothing is active.
void ProductionRecordingEffectHandler::relayLegacyTransfer(const AppEffect& effect, const ServiceEventSender& send) {
  const std::int64_t legacyGeneration = legacyTransferGeneration_;
  std::weak_ptr<ProductionRecordingEffectHandler> weakSelf = weak_from_this();
  transfer_->handle(effect, [weakSelf, legacyGeneration, send](ServiceEvent event) {
    auto self = weakSelf.lock();
    if (!self || self->active_ || self->legacyTransferGeneration_ != legacyGeneration) return;
    send(std::move(event));
  });
}

void ProductionRecordingEffectHandler::stopCapture(std::int64_t generation, const ServiceEventSender& send) {
  if (!isActive(generation)) return;
  if (active_->phase != LifecyclePhase::starting && active_->phase != LifecyclePhase::capturing) return;
  // Moving first makes a second stop return at the check above, and lets a RecordingStopped
  // reported inside the call find the phase that closeRecording requires.
  active_->phase = LifecyclePhase::stopping;
  const std::shared_ptr<AppEffectHandling> capture = active_->capture;
  capture->handle(effect::StopRecording{}, captureRelay(generation, send));
}

void ProductionRecordingEffectHandler::observeCaptureEvent(const ServiceEvent& event, std::int64_t generation,
                                                           const ServiceEventSender& send) {
  if (!isActive(generation)) return;
  if (event.is<event::RecordingStopped>()) {
    // The state machine learns of the end from the close.
    closeRecording(generation, send);
    return;
  }
  if (event.is<event::RecordingStartFailed>()) {
    // Read before release, which destroys the recording holding the flag.
    const bool cancelled = active_->cancellationRequested;
    release(generation);
    if (!cancelled) send(event);
    return;
  }
  if (event.is<event::RecordingStarted>()) {
    // A start confirmed after a stop was requested must not move the phase back to `capturing`, or
    // the close that follows would be refused.
    if (active_->phase != LifecyclePhase::starting) return;
    active_->phase = LifecyclePhase::capturing;
    if (!active_->cancellationRequested) send(event);
    return;
  }
  if (!active_->cancellationRequested) send(event);
}

// Frees the owner for the next preparation and drops the outcome of a close in flight. Callers
// must copy whatever they still need from `active_` first.
void ProductionRecordingEffectHandler::release(std::int64_t generation) {
  if (!isActive(generation)) return;
  active_.reset();
  if (closeTask_) {
    *closeTask_ = true;
    closeTask_.reset();
  }
}

void ProductionRecordingEffectHandler::closeRecording(std::int64_t generation, const ServiceEventSender& send) {
  if (!isActive(generation) || closeTask_) return;
  // `stopping` is the first attempt, `closeRecovery` a retry.
  if (active_->phase != LifecyclePhase::stopping && active_->phase != LifecyclePhase::closeRecovery) return;
  active_->phase = LifecyclePhase::closing;
  // Each attempt gets a new flag, so cancelling one can't affect a later one.
  closeTask_ = std::make_shared<bool>(false);
  spawnTask(coreQueue_, closeTask(weak_from_this(), active_->closer, active_->context.clientRecordingID, generation,
                                  closeTask_, send));
}

asio::awaitable<void> ProductionRecordingEffectHandler::closeTask(std::weak_ptr<ProductionRecordingEffectHandler> weakSelf,
                                                                  std::shared_ptr<ProductionManifestClosing> closer,
                                                                  std::string clientRecordingID, std::int64_t generation,
                                                                  std::shared_ptr<bool> cancelled,
                                                                  ServiceEventSender send) {
  // Starts as failed, so an exception leaves a valid outcome for applyCloseOutcome.
  DurableManifestCloseOutcome outcome = manifest_close::Failed{};
  try {
    outcome = co_await callActor(closer->strand(), closer->close(clientRecordingID));
  } catch (const std::exception&) {
    // A closer that throws has not closed: the recording waits in close recovery for a retry.
  }
  if (*cancelled) co_return;
  auto self = weakSelf.lock();
  if (!self || !self->isActive(generation) || self->active_->phase != LifecyclePhase::closing) co_return;
  // Cleared before the outcome is applied, because a callback may retry the close at once and
  // closeRecording refuses while a task is set.
  self->closeTask_.reset();
  self->applyCloseOutcome(outcome, generation, send);
}

void ProductionRecordingEffectHandler::applyCloseOutcome(const DurableManifestCloseOutcome& outcome,
                                                         std::int64_t generation, const ServiceEventSender& send) {
  const auto* closed = std::get_if<manifest_close::Closed>(&outcome);
  if (!closed) {
    active_->phase = LifecyclePhase::closeRecovery;
    if (active_->localEvidenceCloseCompletion) {
      // Stays installed: a retried close tells it again.
      LocalEvidenceCloseCompletion completion = active_->localEvidenceCloseCompletion;
      // Called through a copy, since the callback may release the recording or install another
      // completion while it runs.
      completion(LocalEvidenceCloseOutcome::unknown);
    } else if (!active_->cancellationRequested) {
      send(ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::recordingStop}});
    }
    return;
  }
  // Copied because release destroys the context, and the id is still needed for the final event.
  const std::string recordingID = active_->context.clientRecordingID;
  if (active_->cancellationRequested) {
    LocalEvidenceCloseCompletion completion = std::move(active_->localEvidenceCloseCompletion);
    release(generation);
    if (completion) completion(LocalEvidenceCloseOutcome::closed);
    return;
  }
  // The order matters: the transfer knows its limit before the event can trigger an upload, and
  // the owner is free before the receiver can ask for a new preparation, which would otherwise be
  // rejected as recordingOwnerActive.
  transfer_->configure(recordingID, closed->serverMaximumConcurrentUploads);
  release(generation);
  send(ServiceEvent{event::ClosedRecordingReadyForUpload{recordingID}});
}

// The silent sender also travels on to the close. An owner that wants the result installs a
// completion with requestLocalEvidenceClose before the close ends.
void ProductionRecordingEffectHandler::stopRecording(std::int64_t generation) { stopCapture(generation, sendNothing); }

// Only marks the recording; it starts neither a stop nor a close. For a stale generation the
// completion is dropped uncalled, and a second request replaces the first completion.
void ProductionRecordingEffectHandler::requestLocalEvidenceClose(std::int64_t generation,
                                                                 LocalEvidenceCloseCompletion completion) {
  if (!isActive(generation)) return;
  active_->cancellationRequested = true;
  active_->localEvidenceCloseCompletion = std::move(completion);
}

// Frees the slot while the old build is still running. If that build claimed 5, this moves the
// counter to 6 and a new preparation takes 7, so the old one no longer matches.
void ProductionRecordingEffectHandler::supersedePreparation() {
  if (!preparing_) return;
  // The preparation in flight finds its generation gone and ends as superseded.
  ++generation_;
  preparing_.reset();
}

void ProductionRecordingEffectHandler::cancelRecording() {
  if (!active_) {
    supersedePreparation();
    return;
  }
  const std::int64_t generation = active_->generation;
  switch (active_->phase) {
    case LifecyclePhase::stopping:
    case LifecyclePhase::closing:
    case LifecyclePhase::closeRecovery:
    case LifecyclePhase::transferReady:
      // Returns without marking the recording, so a close under way still reports to its sender
      // and hands the recording over.
      return;
    case LifecyclePhase::starting:
    case LifecyclePhase::capturing:
      active_->cancellationRequested = true;
      stopCapture(generation, sendNothing);
      return;
    case LifecyclePhase::ready:
      // Nothing was captured yet, so there is no manifest close to wait for.
      active_->cancellationRequested = true;
      release(generation);
      return;
  }
  LW_UNREACHABLE("every phase is listed above");
}

void ProductionRecordingEffectHandler::abandonRecording() {
  if (!active_) {
    supersedePreparation();
    return;
  }
  const std::int64_t generation = active_->generation;
  // Set for every phase, unlike in cancelRecording: a close already running finishes, but
  // applyCloseOutcome then releases the recording without configuring the transfer or reporting it
  // ready.
  active_->cancellationRequested = true;
  switch (active_->phase) {
    case LifecyclePhase::ready:
    case LifecyclePhase::transferReady:
      release(generation);
      return;
    case LifecyclePhase::stopping:
    case LifecyclePhase::closing:
      return;
    case LifecyclePhase::closeRecovery:
      closeRecording(generation, sendNothing);
      return;
    case LifecyclePhase::starting:
    case LifecyclePhase::capturing:
      // The events still move the phases; with cancellation requested none is passed on.
      stopCapture(generation, sendNothing);
      return;
  }
  LW_UNREACHABLE("every phase is listed above");
}

asio::awaitable<bool> ProductionRecordingEffectHandler::prepareRecording(
    ProductionRecordingContext context, std::shared_ptr<ProductionCaptureSessionBuilding> builder,
    std::shared_ptr<ProductionManifestClosing> closer, RecordingPreparationRejection rejection) {
  return prepare(weak_from_this(), std::move(context), std::move(builder), std::move(closer), std::move(rejection));
}

// Claims the owner, builds the session, then checks that the claim still stands. If the handler is
// gone by then, the answer is false and no reason is given.
asio::awaitable<bool> ProductionRecordingEffectHandler::prepare(std::weak_ptr<ProductionRecordingEffectHandler> weakSelf,
                                                                ProductionRecordingContext context,
                                                                std::shared_ptr<ProductionCaptureSessionBuilding> builder,
                                                                std::shared_ptr<ProductionManifestClosing> closer,
                                                                RecordingPreparationRejection rejection) {
  const auto reject = [&rejection](LocalRecordingRuntimeUnavailableReason reason) {
    if (rejection) rejection(reason);
  };
  std::int64_t generation = 0;
  {
    // The strong reference ends with this block, so the handler isn't kept alive during the build.
    auto self = weakSelf.lock();
    if (!self) co_return false;
    if (self->active_) {
      reject(LocalRecordingRuntimeUnavailableReason::recordingOwnerActive);
      co_return false;
    }
    if (self->preparing_) {
      reject(LocalRecordingRuntimeUnavailableReason::recordingOwnerPreparing);
      co_return false;
    }
    ++self->legacyTransferGeneration_;
    generation = ++self->generation_;
    self->preparing_ = PreparingRecording{context, generation};
  }

  // Other core-queue work runs between the claim and the build, and again before the check:
  // an abandonment in either gap supersedes this preparation.
  co_await yieldToExecutor();
  std::shared_ptr<CaptureSessionManaging> session;
  std::exception_ptr buildError;
  try {
    session = co_await builder->makeSession(context);
  } catch (...) {
    // Stored because co_await is not allowed inside a catch block, and the yield below must run on
    // failure too.
    buildError = std::current_exception();
  }
  co_await yieldToExecutor();

  auto self = weakSelf.lock();
  if (!self) co_return false;
  const bool stillPreparing =
      self->preparing_ && self->preparing_->generation == generation && self->preparing_->context == context;
  if (buildError) {
    // Free the owner for the next preparation before the error goes to the caller.
    if (stillPreparing) self->preparing_.reset();
    std::rethrow_exception(buildError);
  }
  if (!stillPreparing) {
    reject(LocalRecordingRuntimeUnavailableReason::recordingActivationSuperseded);
    co_return false;
  }
  // No wait lies between the check above and setting `active_`, so no other core-queue work can
  // claim the owner in between.
  self->preparing_.reset();
  ActiveRecording recording;
  recording.context = std::move(context);
  recording.generation = generation;
  // The capture handler gets its own shell fallback, not `fallback_`.
  recording.capture = CaptureEffectHandler::make(self->coreQueue_, std::move(session),
                                                 std::make_shared<ShellEffectHandler>(self->lifecycle_));
  recording.closer = std::move(closer);
  self->active_ = std::move(recording);
  co_return true;
}

}  // namespace lw
