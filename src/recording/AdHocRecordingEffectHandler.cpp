/*
 * Carries out the ad-hoc recording effects and passes other effects to the fallback. Two ids hold
 * the state: one for an operation in preparation, one for a run whose start was confirmed. The
 * starter's events come back through complete(), which compares them with these ids to forward,
 * translate or drop them. observe() can also end a run, from an event handed in from outside that
 * callback.
 */
#include "recording/AdHocRecordingEffectHandler.h"

#include <asio/post.hpp>

#include <stdexcept>
#include <utility>

#include "core/Check.h"

namespace lw {

std::shared_ptr<AdHocRecordingEffectHandler> AdHocRecordingEffectHandler::make(
    asio::any_io_executor coreQueue, std::shared_ptr<AppEffectHandling> fallback,
    std::shared_ptr<AdHocRecordingStarting> starter, Logger logger) {
  // The fallback is called without a check, so it must exist. The starter may be null: each begin
  // is then refused.
  if (!fallback) throw std::invalid_argument("AdHocRecordingEffectHandler: no fallback");
  return std::shared_ptr<AdHocRecordingEffectHandler>(new AdHocRecordingEffectHandler(
      std::move(coreQueue), std::move(fallback), std::move(starter), std::move(logger)));
}

AdHocRecordingEffectHandler::AdHocRecordingEffectHandler(asio::any_io_executor coreQueue,
                                                         std::shared_ptr<AppEffectHandling> fallback,
                                                         std::shared_ptr<AdHocRecordingStarting> starter, Logger logger)
    : coreQueue_(std::move(coreQueue)),
      fallback_(std::move(fallback)),
      starter_(std::move(starter)),
      logger_(std::move(logger)) {}

void AdHocRecordingEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc recording handler runs on the core queue only");
  if (const auto* begin = effect.getIf<effect::BeginAdHocRecording>()) {
    this->begin(*begin, send);
  } else if (const auto* cancel = effect.getIf<effect::CancelAdHocRecording>()) {
    // A running recording is not this effect's to stop.
    if (preparationOperation_ != cancel->operation) return;
    // Cleared before the starter is told, so that whatever it still reports for this operation
    // matches no id and is dropped in complete().
    preparationOperation_.reset();
    if (starter_) starter_->cancel(*cancel);
  } else {
    fallback_->handle(effect, send);
  }
}

void AdHocRecordingEffectHandler::begin(const effect::BeginAdHocRecording& effect, const ServiceEventSender& send) {
  using Reason = LocalRecordingRuntimeUnavailableReason;
  // A refusal changes neither id, so an operation under way goes on undisturbed.
  if (!starter_) return refuse(effect.operation, Reason::starterUnavailable, send);
  if (preparationOperation_) return refuse(effect.operation, Reason::effectHandlerPreparing, send);
  if (activeRunOperation_) return refuse(effect.operation, Reason::effectHandlerActive, send);
  // Set before start(), so that even an event sent from within that call finds its operation.
  preparationOperation_ = effect.operation;
  starter_->setKeepAnyLength(effect.keepAnyLength);
  // A weak reference, so that a callback kept by the starter does not keep this handler alive;
  // events that come after it has gone are dropped. weak_from_this() needs the shared ownership
  // that make() sets up.
  std::weak_ptr<AdHocRecordingEffectHandler> weakSelf = weak_from_this();
  const Uuid operation = effect.operation;
  starter_->start(effect, [weakSelf, operation, send](ServiceEvent event) {
    if (auto self = weakSelf.lock()) self->complete(operation, event, send);
  });
}

void AdHocRecordingEffectHandler::refuse(const Uuid& operation, LocalRecordingRuntimeUnavailableReason reason,
                                         const ServiceEventSender& send) {
  // The exact reason goes to the log only; the sender gets runtimeUnavailable for each of them.
  logRuntimeUnavailable(logger_, reason);
  // Answered later, as every answer of this handler is.
  asio::post(coreQueue_, [operation, send] {
    send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{operation, LocalRecordingStartFailure::runtimeUnavailable}});
  });
}

void AdHocRecordingEffectHandler::complete(const Uuid& operation, const ServiceEvent& event,
                                           const ServiceEventSender& send) {
  if (const auto* startedFor = event.getIf<event::AdHocRecordingStartedFor>()) {
    // The event, the callback and the current preparation must all name the same operation. If A
    // was cancelled and B begun, a late start of A finds B here and is dropped.
    if (startedFor->operation != operation || preparationOperation_ != operation) return;
    preparationOperation_.reset();
    send(event);
    activeRunOperation_ = operation;
    return;
  }
  if (const auto* failedFor = event.getIf<event::AdHocRecordingPreparationFailedFor>()) {
    if (failedFor->operation != operation || preparationOperation_ != operation) return;
    preparationOperation_.reset();
    send(event);
    return;
  }
  // Changes no state and may come in either phase. It must be handled before the branches below,
  // which would take it for a failure during preparation.
  if (event.is<event::SystemAudioCaptureStarted>()) {
    if (preparationOperation_ == operation || activeRunOperation_ == operation) send(event);
    return;
  }
  if (activeRunOperation_ == operation) {
    // Cleared before sending, so that a begin set off by this event is not refused as active.
    if (event.is<event::ClosedRecordingReadyForUpload>()) activeRunOperation_.reset();
    send(event);
  } else if (preparationOperation_ == operation) {
    // Whatever ends a preparation before its start was confirmed is a failure of unknown kind.
    preparationOperation_.reset();
    send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{operation, LocalRecordingStartFailure::unknown}});
  }
}

// Only clears the run and forwards nothing. The starter must own the recording, so another
// recording's upload does not end this run; if complete() has already cleared the id, nothing
// happens.
void AdHocRecordingEffectHandler::observe(const ServiceEvent& event) {
  const auto* ready = event.getIf<event::ClosedRecordingReadyForUpload>();
  if (!ready || !activeRunOperation_ || !starter_) return;
  if (starter_->owns(ready->recordingID)) activeRunOperation_.reset();
}

}  // namespace lw
