/*
 * Runs one recording at a time through a capture session and answers with service events. A begin
 * prepares a run in a coroutine, installs it as the active one with a reader for its events, and
 * then starts it. A stop either cancels a begin that is still preparing or clears the active run
 * and leaves the session's stop to a task of its own. The state has no lock and relies on a single
 * queue: it can change while a coroutine awaits, which is why run and generation are compared
 * again afterwards.
 */
#include "capture/CaptureEffectHandler.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "capture/CaptureTrackMapping.h"
#include "core/Check.h"

namespace lw {
namespace {

// Sent when a stop finds no run, and when a started run's stop ends in any outcome but stopped.
ServiceEvent recordingStopUnknown() { return ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::recordingStop}}; }

}  // namespace

std::shared_ptr<CaptureEffectHandler> CaptureEffectHandler::make(asio::any_io_executor coreQueue,
                                                                 std::shared_ptr<CaptureSessionManaging> captureSession,
                                                                 std::shared_ptr<AppEffectHandling> fallback) {
  // Both are dereferenced later without a check, so a null is refused here.
  if (!captureSession || !fallback) throw std::invalid_argument("CaptureEffectHandler: missing dependency");
  return std::shared_ptr<CaptureEffectHandler>(
      new CaptureEffectHandler(std::move(coreQueue), std::move(captureSession), std::move(fallback)));
}

CaptureEffectHandler::CaptureEffectHandler(asio::any_io_executor coreQueue,
                                           std::shared_ptr<CaptureSessionManaging> captureSession,
                                           std::shared_ptr<AppEffectHandling> fallback)
    : coreQueue_(std::move(coreQueue)), captureSession_(std::move(captureSession)), fallback_(std::move(fallback)) {}

// A begin or observation task holds only a weak pointer and does not delay this; a stop task holds
// a shared one and does.
CaptureEffectHandler::~CaptureEffectHandler() { cancelObservation(); }

void CaptureEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the capture effect handler runs on the core queue only");
  if (const auto* begin = effect.getIf<effect::BeginRecording>()) {
    beginRecording(begin->candidate.id, send);
  } else if (effect.is<effect::StopRecording>()) {
    stopRecording(send);
  } else {
    fallback_->handle(effect, send);
  }
}

void CaptureEffectHandler::beginRecording(const std::string& candidateID, const ServiceEventSender& send) {
  // A second begin is ignored without an event while a run is active or pending.
  if (activeRun_ || pendingGeneration_) return;
  // Numbers are not reused: if begin 1 is stopped while preparing and begin 2 follows, task 1
  // finds 2 pending and knows that it is stale.
  const std::int64_t generation = ++generation_;
  pendingGeneration_ = generation;
  // The session is passed as a shared pointer, so that a prepared run can still be stopped after
  // the handler is gone.
  spawnTask(coreQueue_, beginTask(weak_from_this(), captureSession_, generation, candidateID, send));
}

void CaptureEffectHandler::stopRecording(const ServiceEventSender& send) {
  if (pendingGeneration_) {
    // The begin task has not installed its run: it stops the run once prepared, and reports.
    cancelledPendingGenerations_.insert(*pendingGeneration_);
    // Frees the slot, so a new begin is accepted even while the old one is still in prepare.
    // Nothing is sent here.
    pendingGeneration_.reset();
    return;
  }
  if (!activeRun_ || !activeGeneration_) {
    send(recordingStopUnknown());
    return;
  }
  const CaptureRunID run = *activeRun_;
  const std::int64_t generation = *activeGeneration_;
  // Must be read before clearActiveRun resets both values. The active generation is set at this
  // point, so two empty optionals cannot compare equal.
  const bool wasStarted = startedGeneration_ == activeGeneration_;
  // A run stopped before its start was confirmed reports a failed start (as when the session ends
  // the stream of a run no track survived); a held-back track failure says why.
  std::optional<CaptureGapReason> trackFailure;
  for (const ServiceEvent& held : bufferedHealthEvents_) {
    if (const auto* failed = held.getIf<event::TrackFailed>(); failed && !trackFailure) trackFailure = failed->reason;
  }
  // Cleared before the session's stop is awaited: later events of this run are dropped, and a
  // begin task still inside start finds itself inactive and stays silent.
  clearActiveRun(run);
  spawnTask(coreQueue_, stopTask(shared_from_this(), run, generation, wasStarted, trackFailure, send));
}

void CaptureEffectHandler::clearActiveRun(CaptureRunID run) {
  // A call for a run that is no longer the active one must not clear its successor.
  if (activeRun_ != run) return;
  activeRun_.reset();
  activeGeneration_.reset();
  startedGeneration_.reset();
  bufferedHealthEvents_.clear();
  cancelObservation();
}

void CaptureEffectHandler::cancelObservation() {
  if (!observation_) return;
  *observation_->cancelled = true;
  // The flag is already set, so when the cancelled read returns, the task leaves without taking it
  // for the end of the stream.
  observation_->task.cancel();
  observation_.reset();
}

void CaptureEffectHandler::installRun(PreparedCaptureRun run, std::int64_t generation, const ServiceEventSender& send) {
  pendingGeneration_.reset();
  activeRun_ = run.id;
  activeGeneration_ = generation;
  startedGeneration_.reset();
  bufferedHealthEvents_.clear();
  cancelObservation();
  // A fresh flag for each run: cancelling an earlier reader cannot silence this one.
  auto cancelled = std::make_shared<bool>(false);
  // The reader is spawned before the session's start is called, so track failures during the start
  // are seen and held back.
  TaskHandle task = spawnTask(
      coreQueue_, observationTask(weak_from_this(), std::move(run.events), run.id, generation, cancelled, send));
  observation_ = Observation{std::move(task), std::move(cancelled)};
}

bool CaptureEffectHandler::isStale(const std::weak_ptr<CaptureEffectHandler>& weakSelf, std::int64_t generation) {
  auto self = weakSelf.lock();
  // After a stop the pending slot is empty or holds a newer number, so the comparison catches both
  // cases.
  return !self || self->pendingGeneration_ != generation || self->cancelledPendingGenerations_.contains(generation) ||
         self->activeRun_;
}

asio::awaitable<void> CaptureEffectHandler::beginTask(std::weak_ptr<CaptureEffectHandler> weakSelf,
                                                      std::shared_ptr<CaptureSessionManaging> session,
                                                      std::int64_t generation, std::string candidateID,
                                                      ServiceEventSender send) {
  // Coroutines cannot await inside a handler: failures are noted and acted on after it.
  std::optional<PreparedCaptureRun> prepared;
  try {
    prepared.emplace(co_await session->prepare());
  } catch (const std::exception&) {
  }

  if (!prepared) {
    auto self = weakSelf.lock();
    // A newer begin has taken over, and a failure sent now would be read as its own.
    if (!self || self->generation_ != generation) co_return;
    // A cancelled begin still reports the failure, because the stop that cancelled it sent no
    // answer. Its pending slot was already released.
    const bool wasCancelled = self->cancelledPendingGenerations_.erase(generation) > 0;
    if (!wasCancelled) {
      if (self->pendingGeneration_ != generation || self->activeRun_) co_return;
      self->pendingGeneration_.reset();
    }
    send(ServiceEvent{event::RecordingStartFailed{}});
    co_return;
  }

  // Copied out because prepared is reset or moved from below, while the id is needed to the end.
  const CaptureRunID run = prepared->id;
  if (isStale(weakSelf, generation)) {
    // Stopped before it was installed, or a newer run is active: never used.
    prepared.reset();
    co_await session->stop(run);
    auto self = weakSelf.lock();
    if (!self) co_return;
    self->cancelledPendingGenerations_.erase(generation);
    if (self->generation_ == generation) send(ServiceEvent{event::RecordingStartFailed{}});
    co_return;
  }
  // No await lies between the stale check and this call, so the pending slot still holds this
  // generation. The temporary pointer does not keep the handler alive during start.
  weakSelf.lock()->installRun(std::move(*prepared), generation, send);

  bool started = false;
  // Why the start failed, when it was for want of tracks.
  std::optional<CaptureGapReason> trackFailure;
  try {
    co_await session->start(candidateID, run);
    started = true;
  } catch (const ProductionCaptureSessionError& error) {
    trackFailure = error.trackFailure();
  } catch (const std::exception&) {
  }

  auto self = weakSelf.lock();
  if (!self) {
    // The handler went away during start, so this task stops the run itself, whether or not the
    // start succeeded.
    co_await session->stop(run);
    co_return;
  }
  const bool stillActive = self->activeRun_ == run && self->activeGeneration_ == generation;
  if (started) {
    if (!stillActive) co_return;  // a stop came in meanwhile and reports for itself
    // Set before anything is sent, so that later health events go out directly.
    self->startedGeneration_ = generation;
    send(ServiceEvent{event::RecordingStarted{}});
    // Sent after RecordingStarted, in order of arrival. The exchange empties the member first, so
    // the loop walks a list of its own.
    std::vector<ServiceEvent> held = std::exchange(self->bufferedHealthEvents_, {});
    for (ServiceEvent& event : held) send(std::move(event));
    co_return;
  }
  if (!stillActive) co_return;
  self->bufferedHealthEvents_.clear();
  // Stopping the session may end the stream; a live reader would take that for an unconfirmed
  // run's end and request a second stop.
  self->cancelObservation();
  // Released so that the handler can be destroyed during the stop. The run stays active meanwhile,
  // which keeps new begins out.
  self.reset();
  co_await session->stop(run);
  self = weakSelf.lock();
  // A stop that arrived during the await has cleared the run and reports for itself.
  if (!self || self->activeRun_ != run || self->activeGeneration_ != generation) co_return;
  self->clearActiveRun(run);
  send(ServiceEvent{event::RecordingStartFailed{trackFailure}});
}

asio::awaitable<void> CaptureEffectHandler::stopTask(std::shared_ptr<CaptureEffectHandler> self, CaptureRunID run,
                                                     std::int64_t generation, bool wasStarted,
                                                     std::optional<CaptureGapReason> trackFailure,
                                                     ServiceEventSender send) {
  const CaptureStopOutcome outcome = co_await self->captureSession_->stop(run);
  // If generation 4 began while the stop of 3 was awaited, the result of 3 is not sent.
  if (self->generation_ != generation) co_return;
  if (!wasStarted) {
    send(ServiceEvent{event::RecordingStartFailed{trackFailure}});
  } else if (outcome == CaptureStopOutcome::stopped) {
    send(ServiceEvent{event::RecordingStopped{}});
  } else {
    send(recordingStopUnknown());
  }
}

asio::awaitable<void> CaptureEffectHandler::observationTask(std::weak_ptr<CaptureEffectHandler> weakSelf,
                                                            AsyncStream<CaptureSessionEvent> events, CaptureRunID run,
                                                            std::int64_t generation, std::shared_ptr<bool> cancelled,
                                                            ServiceEventSender send) {
  while (true) {
    std::optional<CaptureSessionEvent> event = co_await events.next();
    if (*cancelled) co_return;
    // Locked only once an event is there, so a waiting reader does not keep the handler alive.
    auto self = weakSelf.lock();
    if (!self) co_return;
    if (!event) {
      self->streamEnded(run, generation, send);
      co_return;
    }
    self->deliver(*event, run, generation, send);
  }
}

void CaptureEffectHandler::deliver(const CaptureSessionEvent& event, CaptureRunID run, std::int64_t generation,
                                   const ServiceEventSender& send) {
  if (activeRun_ != run || activeGeneration_ != generation || event.run != run) return;
  std::optional<ServiceEvent> health;
  if (const auto* reported = std::get_if<session_event::Health>(&event.payload)) {
    if (const auto* degraded = std::get_if<health_event::TrackDegraded>(&reported->event)) {
      health = ServiceEvent{event::TrackDegraded{toAudioTrack(degraded->track)}};
    } else if (const auto* failed = std::get_if<health_event::TrackFailed>(&reported->event)) {
      health = ServiceEvent{event::TrackFailed{toAudioTrack(failed->track), failed->reason}};
    }
  } else if (std::holds_alternative<session_event::SystemAudioCaptureStarted>(event.payload)) {
    // Not held back: this one is sent even before the start is confirmed.
    send(ServiceEvent{event::SystemAudioCaptureStarted{}});
  }
  if (!health) return;
  // Until the start is confirmed, the state machine has no recording to report a track of.
  if (startedGeneration_ == generation) {
    send(std::move(*health));
  } else {
    bufferedHealthEvents_.push_back(std::move(*health));
  }
}

void CaptureEffectHandler::streamEnded(CaptureRunID run, std::int64_t generation, const ServiceEventSender& send) {
  if (activeRun_ != run || activeGeneration_ != generation) return;
  // A started run stays active here, with both tracks reported as failed, until a stop arrives.
  if (startedGeneration_ == generation) {
    send(ServiceEvent{event::TrackFailed{AudioTrack::microphone}});
    send(ServiceEvent{event::TrackFailed{AudioTrack::system}});
  } else {
    // Stops the run; its stop task then reports recordingStartFailed.
    stopRecording(send);
  }
}

}  // namespace lw
