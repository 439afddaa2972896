/*
 * Runs a recording's capture from prepare to stop. On each of two tracks a capturer fills a queue,
 * a drain worker empties it into a pipeline with an encoder, and the pipeline's events return
 * through applyPipelineEvents to the run's event stream. The state sits in RunResources, found by
 * run id in runs_; a stop may come in during a co_await, so later steps check isLive or isCurrent.
 * prepare comes first, then start; stop lets track operations end, drains the workers, and
 * finalizeTeardown reports and erases the run.
 */
#include "capture/ProductionCaptureSession.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "capture/CaptureErrors.h"
#include "core/Check.h"
#include "core/Text.h"
#include "core/async/ActorCall.h"
#include "core/async/Task.h"

namespace lw {
namespace {

// Supplies the text of what(). The track failure that may come with the error is not in it; it is
// kept as a separate field.
const char* describe(ProductionCaptureSessionError::Case c) {
  switch (c) {
    case ProductionCaptureSessionError::Case::notImplemented:
      return "capture is not available for this recording";
    case ProductionCaptureSessionError::Case::invalidRun:
      return "the capture run is not in a state to do that";
    case ProductionCaptureSessionError::Case::productionContextAlreadyPrepared:
      return "the recording already has its capture run";
  }
  LW_UNREACHABLE("every case is listed above");
}

// The loops build, start and settle the tracks in this order, which is also the index order of
// RunResources::tracks.
constexpr std::array kTracks{CaptureTrack::microphone, CaptureTrack::system};

// What a capturer may report and still be started: the queue's format after the capturer
// matched it to the device.
bool sameCaptureFormat(const AudioSampleFormat& reported, const AudioSampleFormat& queue) {
  // The queue's side is read after the start, when the capturer has set its rate. A queue made at
  // 48000 and retuned to 44100 thus accepts a reported 44100 and refuses 48000.
  return reported.sampleRate == queue.sampleRate && reported.channels == queue.channels &&
         reported.layout == queue.layout;
}

// An event concerns one track only: a changed output leaves the microphone track running, and the
// reverse.
CaptureTrack trackOfRouteEvent(AudioRouteEvent event) {
  switch (event) {
    case AudioRouteEvent::microphoneChanged:
    case AudioRouteEvent::microphonePermissionRevoked:
      return CaptureTrack::microphone;
    case AudioRouteEvent::outputChanged:
      return CaptureTrack::system;
  }
  LW_UNREACHABLE("every route event is listed above");
}

CaptureGapReason reasonOfRouteEvent(AudioRouteEvent event) {
  switch (event) {
    case AudioRouteEvent::microphoneChanged:
    case AudioRouteEvent::outputChanged:
      return CaptureGapReason::routeChanged;
    case AudioRouteEvent::microphonePermissionRevoked:
      return CaptureGapReason::permissionRevoked;
  }
  LW_UNREACHABLE("every route event is listed above");
}

// Clamps at the maximum instead of wrapping. It is meant for counts of zero or more: two negative
// values that overflow would also give the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// A track's queue over the whole run: what the queue a recovery retired saw, then the current one.
BoundedAudioPacketQueueSnapshot mergedSnapshot(const std::optional<BoundedAudioPacketQueueSnapshot>& retired,
                                               const BoundedAudioPacketQueueSnapshot& current) {
  // Without a recovery there was one queue, and its snapshot stands as it is.
  if (!retired) return current;
  BoundedAudioPacketQueueSnapshot merged = current;
  // A peak is not a sum: marks of 5 and 3 give 5, while 100 and 40 accepted packets give 140.
  merged.highWaterMark = std::max(retired->highWaterMark, current.highWaterMark);
  merged.acceptedPackets = saturatingAdd(retired->acceptedPackets, current.acceptedPackets);
  merged.acceptedFrames = saturatingAdd(retired->acceptedFrames, current.acceptedFrames);
  merged.droppedPackets = saturatingAdd(retired->droppedPackets, current.droppedPackets);
  merged.droppedFrames = saturatingAdd(retired->droppedFrames, current.droppedFrames);
  // First values come from the retired queue if it has them, last values from the current one if
  // it has them. Times 10 to 50 followed by 80 to 90 give 10 and 90; a current queue that accepted
  // nothing gives 10 and 50.
  if (retired->firstHostTime) merged.firstHostTime = retired->firstHostTime;
  if (retired->firstSampleTime) merged.firstSampleTime = retired->firstSampleTime;
  if (!current.lastHostTime) merged.lastHostTime = retired->lastHostTime;
  if (!current.lastSampleTime) merged.lastSampleTime = retired->lastSampleTime;
  if (!current.lastAcceptedFrameCount) merged.lastAcceptedFrameCount = retired->lastAcceptedFrameCount;
  return merged;
}

}  // namespace

// start passes a track failure when neither track could be started; the other throws in this code
// leave it empty.
ProductionCaptureSessionError::ProductionCaptureSessionError(Case c, std::optional<CaptureGapReason> trackFailure)
    : std::runtime_error(describe(c)), case_(c), trackFailure_(trackFailure) {}

// The resolver, the diagnostics sink and the final facts sink may be null: they are tested where
// they are used. The session must be owned by a shared_ptr, because its tasks and event sinks take
// weak_from_this().
std::shared_ptr<ProductionCaptureSession> ProductionCaptureSession::make(ActorStrand strand, Dependencies dependencies) {
  if (!dependencies.sourceFactory || !dependencies.routeMonitorFactory || !dependencies.sink ||
      !dependencies.privateEncoderFactory || !dependencies.recordingClock || !dependencies.startClock ||
      !dependencies.sleeper) {
    throw std::invalid_argument("ProductionCaptureSession: missing dependency");
  }
  return std::shared_ptr<ProductionCaptureSession>(new ProductionCaptureSession(std::move(strand), std::move(dependencies)));
}

ProductionCaptureSession::ProductionCaptureSession(ActorStrand strand, Dependencies dependencies)
    : strand_(std::move(strand)), deps_(std::move(dependencies)) {}

bool ProductionCaptureSession::isCodecAccepted() const {
  return deps_.codec.decision == CaptureCodecConfiguration::Decision::acceptedForProduction;
}

// Microphone is index 0 and system index 1. Other methods index tracks directly, so this mapping
// must not change on its own.
ProductionCaptureSession::TrackResources& ProductionCaptureSession::trackOf(RunResources& run, CaptureTrack track) {
  return run.tracks[track == CaptureTrack::microphone ? 0 : 1];
}

// Counts an operation on a track for as long as the object lives, so that stop can wait for it.
// Operations nest: recoverTrack may hold one while shutDownTrack takes another, the count goes 2,
// 1, 0, and the waiters wake only at 0. It keeps a reference to the track, so the holder must keep
// the RunResources alive.
class ProductionCaptureSession::TrackOperation {
 public:
  explicit TrackOperation(TrackResources& track) : track_(track) { ++track_.operationsUnderWay; }
  ~TrackOperation() {
    if (--track_.operationsUnderWay != 0) return;
    for (const AsyncStreamContinuation<bool>& waiter : track_.settledWaiters) waiter.finish();
    track_.settledWaiters.clear();
  }
  TrackOperation(const TrackOperation&) = delete;
  TrackOperation& operator=(const TrackOperation&) = delete;

 private:
  TrackResources& track_;
};

// Returns at once when nothing is under way. The count is tested again after each wake, because
// another operation may have begun before this coroutine resumed.
asio::awaitable<void> ProductionCaptureSession::waitUntilSettled(TrackResources& track) {
  while (track.operationsUnderWay > 0) {
    auto [waiter, wake] = AsyncStream<bool>::make();
    track.settledWaiters.push_back(std::move(wake));
    co_await waiter.next();
  }
}

// True from prepare until finalizeTeardown erases the run, so also while a stop is draining it.
// The pointer is compared as well as the id, so that the caller's resources are the registered
// ones.
bool ProductionCaptureSession::isCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const {
  const auto found = runs_.find(run);
  return found != runs_.end() && found->second == resources;
}

// Turns false as soon as stop sets stopping. Use it before new work is begun; isCurrent is enough
// for recording the results of work that is ending.
bool ProductionCaptureSession::isLive(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const {
  return isCurrent(run, resources) && !resources->stopping;
}

// Despite the name it tests isLive: a run that is stopping throws invalidRun too.
void ProductionCaptureSession::checkCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const {
  if (!isLive(run, resources)) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::invalidRun);
}

asio::awaitable<PreparedCaptureRun> ProductionCaptureSession::prepare() {
  if (productionContextPrepared_) {
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::productionContextAlreadyPrepared);
  }
  // Never reset here, so a session gives out one run only: a second prepare throws even after the
  // first run has stopped.
  productionContextPrepared_ = true;
  // Guards the increment below against wrapping round to an id already used.
  if (nextID_ == std::numeric_limits<std::uint64_t>::max()) LW_UNREACHABLE("capture run ids are never exhausted");
  const CaptureRunID id{++nextID_};
  auto [stream, continuation] = AsyncStream<CaptureSessionEvent>::make();
  // The resources keep the writing end and the caller gets the reading end. The stream ends when
  // finalizeTeardown finishes the continuation.
  auto resources = std::make_shared<RunResources>(std::move(continuation));
  runs_.emplace(id, std::move(resources));
  co_return PreparedCaptureRun{id, std::move(stream)};
}

// Binds the worker to the queue and pipeline the track has now, and to the run's shared ticker, so
// all three must exist already. recoverTrack calls it again once it has replaced the queue.
std::shared_ptr<AudioPacketDrainWorker> ProductionCaptureSession::makeWorker(CaptureTrack track,
                                                                             const RunResources& resources,
                                                                             CaptureRunID run) {
  const TrackResources& t = resources.tracks[track == CaptureTrack::microphone ? 0 : 1];
  // Weak, because the session owns the worker through runs_ and the worker owns this sink: a
  // strong pointer would close a cycle and keep all of them alive.
  std::weak_ptr<ProductionCaptureSession> weak = weak_from_this();
  AudioPacketDrainWorker::EventSink emit = [weak, run](std::vector<CapturePipelineEvent> events) {
    return emitPipelineEvents(weak, run, std::move(events));
  };
  return AudioPacketDrainWorker::make(track, t.queue, t.pipeline, std::move(emit), resources.drainTicker,
                                      AudioPacketDrainWorker::kMaxBufferedFrames);
}

// The capturer writes to the queue the track holds at this moment. A recovery must therefore
// replace the queue first, or the new capturer would fill the old one.
void ProductionCaptureSession::makeSource(CaptureTrack track, RunResources& resources) {
  const std::shared_ptr<BoundedAudioPacketQueue>& queue = trackOf(resources, track).queue;
  if (track == CaptureTrack::microphone) {
    resources.microphoneSource = deps_.sourceFactory->makeMicrophoneCapturer(queue);
  } else {
    resources.applicationSource = deps_.sourceFactory->makeApplicationCapturer(queue);
  }
}

// Builds from the inside out: queues, pipelines, ticker, workers, capturers, health monitor. Each
// step reads what an earlier one stored. It has no suspension point, so a stop never sees a
// half-built run, and it starts neither workers nor capturers.
void ProductionCaptureSession::buildTracks(RunResources& resources, std::uint64_t anchor, CaptureRunID run) {
  for (const CaptureTrack track : kTracks) {
    TrackResources& t = trackOf(resources, track);
    t.queue = std::make_shared<BoundedAudioPacketQueue>(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                                        BoundedAudioPacketQueue::kProductionSlotCapacity);
  }
  for (const CaptureTrack track : kTracks) {
    TrackResources& t = trackOf(resources, track);
    auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
        track, deps_.context, deps_.sink, kDefaultCaptureFormat, makeStrand(deps_.workers), deps_.blocking,
        deps_.privateEncoderFactory);
    // Both pipelines get the same anchor and timebase, so their timing has a common origin.
    t.pipeline = std::make_shared<TrackCapturePipeline>(track, deps_.codec, std::move(encoder), anchor,
                                                        deps_.timingTimebase, makeStrand(deps_.workers));
  }
  resources.drainTicker = CaptureDrainTicker::make(makeStrand(deps_.workers), *deps_.sleeper);
  for (const CaptureTrack track : kTracks) trackOf(resources, track).worker = makeWorker(track, resources, run);
  for (const CaptureTrack track : kTracks) makeSource(track, resources);
  resources.health = std::make_shared<CaptureHealthMonitor>(makeStrand(deps_.workers));
}

// Empty means that no target was found: a diagnostic scope without a resolver or candidate, or a
// resolver that found nothing. The global mix ignores the candidate. start lets an exception of
// the resolver through, while recoverTrack treats it like an empty result.
asio::awaitable<std::optional<SystemAudioCaptureTarget>> ProductionCaptureSession::resolveSystemTarget(
    std::optional<std::string> candidateID) {
  switch (deps_.systemTrackCaptureScope) {
    case SystemTrackCaptureScope::globalMix:
      co_return SystemAudioCaptureTarget{system_audio_capture_target::GlobalMix{}};
    case SystemTrackCaptureScope::diagnosticApplication:
      if (!deps_.resolver || !candidateID) co_return std::nullopt;
      co_return co_await deps_.resolver->resolve(std::move(*candidateID));
  }
  LW_UNREACHABLE("every scope is listed above");
}

// Takes a prepared run to recording. What can be refused cheaply comes first; then tracks are
// built, the route monitor starts, then the workers, then the capturers. One started track is
// enough for success.
asio::awaitable<void> ProductionCaptureSession::start(std::string candidateID, CaptureRunID run) {
  const auto found = runs_.find(run);
  // Queues exist once a start has reached buildTracks, so a further call is refused even before
  // startCompleted is set.
  if (found == runs_.end() || found->second->startCompleted || found->second->stopping ||
      found->second->tracks[0].queue || found->second->tracks[1].queue) {
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::invalidRun);
  }
  // From here on only this pointer is used: a stop during a co_await may erase the map entry and
  // leave the iterator dangling.
  const std::shared_ptr<RunResources> resources = found->second;
  if (!isCodecAccepted()) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  const std::optional<SystemAudioCaptureTarget> target = co_await resolveSystemTarget(candidateID);
  if (!target) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  // The resolver may have suspended for a while; a run stopped in the meantime must not get
  // tracks.
  checkCurrent(run, resources);

  const CaptureStartInstant startInstant = deps_.startClock->now();
  // Kept for makeCloseFacts, which gives no facts without the start time and its zone.
  resources->startTimeZone =
      RecordingStartTimeZone::fromOffsetSeconds(startInstant.timeZoneIdentifier, startInstant.utcOffsetSeconds);
  resources->startedAt = text::formatRfc3339Seconds(startInstant.date);

  const std::uint64_t anchor = deps_.recordingClock->now();
  // A zero clock reading cannot serve as an anchor. Nothing has been built yet, so there is
  // nothing to undo.
  if (anchor == 0) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  buildTracks(*resources, anchor, run);
  if (deps_.systemTrackCaptureScope == SystemTrackCaptureScope::diagnosticApplication) {
    // Only a diagnostic run needs it later: recoverTrack resolves the same candidate again.
    resources->candidateID = candidateID;
  }
  resources->systemCaptureTarget = target;
  // Before the capturers, so that a route change during their start is seen and remembered for the
  // replay.
  co_await startRouteMonitor(run, resources);

  // Workers run before the first capturer does, so the queues are being drained when the first
  // packets arrive.
  for (const CaptureTrack track : kTracks) trackOf(*resources, track).worker->start();
  for (const CaptureTrack track : kTracks) co_await startTrack(track, run, resources);

  // The failures were reported with mayStopRun false, so this is the one place that stops a run
  // without tracks. The stop completes before the throw, and the error carries the first failure
  // seen.
  if (!resources->tracks[0].started && !resources->tracks[1].started) {
    co_await stop(run);
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented, resources->startFailure);
  }
  // Set before the replay, which checks it. From here handleRouteEvent acts on events at once
  // instead of remembering them.
  resources->startCompleted = true;
  co_await replayPreStartRouteEvents(run, resources);
}

asio::awaitable<void> ProductionCaptureSession::startRouteMonitor(CaptureRunID run,
                                                                  std::shared_ptr<RunResources> resources) {
  const std::shared_ptr<AudioRouteMonitor> monitor = deps_.routeMonitorFactory->makeMonitor();
  AsyncStream<AudioRouteEvent> events = co_await callActor(monitor->strand(), monitor->start());
  // A stop that ran during the await could not see this monitor, as it is not yet stored in the
  // resources. It has to be stopped here or it would go on running.
  if (!isLive(run, resources)) {
    co_await callActor(monitor->strand(), monitor->stop());
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::invalidRun);
  }
  // Stored together with the observation without a suspension in between, so a stop finds both or
  // neither.
  resources->routeMonitor = monitor;
  resources->routeObservation = spawnTask(strand_, observeRoutes(weak_from_this(), run, std::move(events)));
}

asio::awaitable<ProductionCaptureSession::SourceStart> ProductionCaptureSession::startSource(
    CaptureTrack track, std::shared_ptr<RunResources> resources) {
  // A capturer that could not start counts as a failed track. Without an audio server (none
  // running, or one that fails the stream) the track has no source, and says so; any other
  // error stays unknown.
  CaptureGapReason failure = CaptureGapReason::unknown;
  // A failure becomes a value instead of an exception, so that one track's failure does not
  // prevent the other's start. The reason reaches the health monitor and perhaps startFailure.
  try {
    if (track == CaptureTrack::microphone) {
      // A local copy keeps the capturer alive while it starts, even if the member is replaced
      // meanwhile.
      const std::shared_ptr<MicrophoneCapturer> source = resources->microphoneSource;
      co_return SourceStart{co_await source->start()};
    }
    const std::shared_ptr<ApplicationAudioCapturer> source = resources->applicationSource;
    co_return SourceStart{co_await source->start(*resources->systemCaptureTarget)};
  } catch (const AudioServerError&) {
    failure = CaptureGapReason::sourceUnavailable;
  } catch (const MicrophoneCaptureError& error) {
    // Other microphone errors keep the reason unknown: a missing permission, for instance, is not
    // reported as an unavailable source.
    if (error.errorCase() == MicrophoneCaptureError::Case::audioServer ||
        error.errorCase() == MicrophoneCaptureError::Case::inputUnavailable) {
      failure = CaptureGapReason::sourceUnavailable;
    }
  } catch (const ApplicationCaptureError& error) {
    if (error.errorCase() == ApplicationCaptureError::Case::audioServer) failure = CaptureGapReason::sourceUnavailable;
  } catch (const std::exception&) {
  }
  co_return SourceStart{std::nullopt, failure};
}

// Does nothing for a track without a capturer. The local pointer keeps the capturer alive until
// its stop has returned.
asio::awaitable<void> ProductionCaptureSession::stopTrackSource(CaptureTrack track,
                                                                std::shared_ptr<RunResources> resources) {
  if (track == CaptureTrack::microphone) {
    if (const std::shared_ptr<MicrophoneCapturer> source = resources->microphoneSource) co_await source->stop();
  } else {
    if (const std::shared_ptr<ApplicationAudioCapturer> source = resources->applicationSource) co_await source->stop();
  }
}

asio::awaitable<void> ProductionCaptureSession::startTrack(CaptureTrack track, CaptureRunID run,
                                                           std::shared_ptr<RunResources> resources) {
  TrackResources& t = trackOf(*resources, track);
  const SourceStart reported = co_await startSource(track, resources);
  // Throws if the run was stopped during the start. The capturer is not leaked: stop takes it from
  // the resources and stops it itself.
  checkCurrent(run, resources);
  if (!reported.format || !sameCaptureFormat(*reported.format, t.queue->format())) {
    // A capturer that reported another format than its queue's may be running: stop it.
    co_await stopTrackSource(track, resources);
    checkCurrent(run, resources);
    // The first failure is kept. When both tracks fail that is the microphone's, since it is
    // started first.
    if (!resources->startFailure) resources->startFailure = reported.failure;
    std::vector<CaptureHealthEvent> events =
        co_await callActor(resources->health->strand(), resources->health->recordFailure(track, reported.failure));
    // A start that finds no track stops the run itself.
    co_await yieldHealth(std::move(events), run, resources, false);
    co_return;
  }
  // recoverTrack and shutDownTrack both ignore a track without this mark, so a track that failed
  // to start is never recovered.
  t.started = true;
  co_await callActor(resources->health->strand(), resources->health->markHealthy(track));
  checkCurrent(run, resources);
  // Sent for the whole mix only; a diagnostic run on one application does not announce it.
  if (track == CaptureTrack::system && std::holds_alternative<system_audio_capture_target::GlobalMix>(*resources->systemCaptureTarget)) {
    resources->continuation.yield(CaptureSessionEvent{run, session_event::SystemAudioCaptureStarted{}});
  }
}

// Forwards health events to the run's stream. startTrack passes mayStopRun as false, because start
// handles a run without tracks itself.
asio::awaitable<void> ProductionCaptureSession::yieldHealth(std::vector<CaptureHealthEvent> events, CaptureRunID run,
                                                            std::shared_ptr<RunResources> resources,
                                                            bool mayStopRun) {
  for (CaptureHealthEvent& event : events) {
    // Read before the event is moved into the stream on the next line.
    const bool bothFailed = std::holds_alternative<health_event::BothTracksFailed>(event);
    resources->continuation.yield(CaptureSessionEvent{run, session_event::Health{std::move(event)}});
    // Once both tracks have failed the run records nothing more: it ends by itself, once.
    if (bothFailed && mayStopRun && !resources->stopping && !resources->autoStopScheduled) {
      // The flag keeps a second report from scheduling another stop. The stop is spawned, not
      // awaited: it waits until the tracks have settled, and shutDownTrack still holds its
      // TrackOperation while it is in here, so awaiting it would never end.
      resources->autoStopScheduled = true;
      spawnTask(strand_, stopAutomatically(weak_from_this(), run));
    }
  }
  co_return;
}

asio::awaitable<void> ProductionCaptureSession::stopAutomatically(std::weak_ptr<ProductionCaptureSession> session,
                                                                  CaptureRunID run) {
  if (auto self = session.lock()) co_await self->stop(run);
}

// Runs as a task of its own, because applyPipelineEvents may be working inside the worker's event
// sink while shutDownTrack waits for that same worker to stop. The run is looked up again, as it
// may have ended before the task began.
asio::awaitable<void> ProductionCaptureSession::shutDownTrackLater(std::weak_ptr<ProductionCaptureSession> session,
                                                                   CaptureRunID run, CaptureTrack track,
                                                                   CaptureGapReason reason) {
  const std::shared_ptr<ProductionCaptureSession> self = session.lock();
  if (!self) co_return;
  const auto found = self->runs_.find(run);
  if (found == self->runs_.end() || found->second->stopping) co_return;
  co_await self->shutDownTrack(track, reason, run, found->second);
}

// Route events of a run are handled strictly one after another, each to its end (a recovery with
// its restart) before the next is read. Cancelling the observation at teardown ends the reading
// only: a recovery under way finishes on its own task and finds the run stopping.
asio::awaitable<void> ProductionCaptureSession::observeRoutes(std::weak_ptr<ProductionCaptureSession> session,
                                                              CaptureRunID run, AsyncStream<AudioRouteEvent> events) {
  while (std::optional<AudioRouteEvent> event = co_await events.next()) {
    std::optional<ActorStrand> strand;
    // Locked just long enough to copy the strand, so that waiting for an event or its handling
    // does not keep the session alive.
    if (const std::shared_ptr<ProductionCaptureSession> self = session.lock()) strand = self->strand_;
    // With the session gone, events are still read and dropped until the stream ends or the task
    // is cancelled.
    if (!strand) continue;
    auto [handled, done] = AsyncStream<bool>::make();
    spawnTask(*strand, handleRouteEventThenSignal(session, run, *event, std::move(done)));
    co_await handled.next();
  }
}

asio::awaitable<void> ProductionCaptureSession::handleRouteEventThenSignal(
    std::weak_ptr<ProductionCaptureSession> session, CaptureRunID run, AudioRouteEvent event,
    AsyncStreamContinuation<bool> handled) {
  if (const std::shared_ptr<ProductionCaptureSession> self = session.lock()) {
    co_await self->handleRouteEvent(event, run);
  }
  // Signalled also when the session or the run is gone; without it observeRoutes would wait here
  // for good.
  handled.finish();
}

asio::awaitable<void> ProductionCaptureSession::handleRouteEvent(AudioRouteEvent event, CaptureRunID run) {
  const auto found = runs_.find(run);
  if (found == runs_.end() || found->second->stopping) co_return;
  const std::shared_ptr<RunResources> resources = found->second;
  const CaptureTrack track = trackOfRouteEvent(event);
  if (!resources->startCompleted) {
    // The first event per track wins; the start replays it once it has completed.
    std::optional<AudioRouteEvent>& remembered = trackOf(*resources, track).preStartRouteEvent;
    if (!remembered) remembered = event;
    co_return;
  }
  // Without permission a new microphone capturer would be refused at its start, so the track ends
  // instead of being recovered.
  if (event == AudioRouteEvent::microphonePermissionRevoked) {
    co_await shutDownTrack(track, reasonOfRouteEvent(event), run, resources);
  } else {
    co_await recoverTrack(track, reasonOfRouteEvent(event), run, resources);
  }
}

asio::awaitable<void> ProductionCaptureSession::replayPreStartRouteEvents(CaptureRunID run,
                                                                          std::shared_ptr<RunResources> resources) {
  // Collected and cleared before the first suspension, so each remembered event is acted on once.
  std::vector<AudioRouteEvent> remembered;
  for (const CaptureTrack track : kTracks) {
    std::optional<AudioRouteEvent>& slot = trackOf(*resources, track).preStartRouteEvent;
    if (slot) remembered.push_back(*slot);
    slot.reset();
  }
  // A route that changed while the capturers were starting ends that track: the capturer may have
  // started on the old device, and a recovery cannot tell where its audio stopped.
  for (const AudioRouteEvent event : remembered) {
    // Tested in each round: shutting down the first track suspends, and the run may have been
    // stopped by the time the second is due.
    if (!isLive(run, resources) || !resources->startCompleted) co_return;
    co_await shutDownTrack(trackOfRouteEvent(event), reasonOfRouteEvent(event), run, resources);
  }
}

// Replaces a track's capturer after a route change while its pipeline goes on. The old capturer
// and worker stop, the pipeline is told of the break, and then a new queue, worker and capturer
// take over. Wherever that cannot be completed the track is shut down with the reason that began
// the recovery.
asio::awaitable<void> ProductionCaptureSession::recoverTrack(CaptureTrack track, CaptureGapReason reason,
                                                             CaptureRunID run,
                                                             std::shared_ptr<RunResources> resources) {
  TrackResources& t = trackOf(*resources, track);
  if (resources->stopping || !t.started || t.routeShutdown) co_return;
  // A second change during a recovery is only noted, with the first such reason kept. recoverTrack
  // tests the note before it goes on, and applyPipelineEvents acts on it when the interruption is
  // reported.
  if (t.recovering) {
    t.recoveryTerminalRequested = true;
    if (!t.recoveryTerminalReason) t.recoveryTerminalReason = reason;
    co_return;
  }
  // One recovery per track and run: the next route change ends the track.
  if (t.recoveryAttempts != 0) {
    co_await shutDownTrack(track, reason, run, resources);
    co_return;
  }
  // Until the new capturer is in place; its start may wait long on a device, and a stop takes
  // and stops the new capturer itself.
  std::optional<TrackOperation> operation(std::in_place, t);
  t.recoveryAttempts = 1;
  // Set before the first suspension, so that a route event arriving meanwhile takes the branch
  // above and does not begin a second recovery.
  t.recovering = true;
  const std::shared_ptr<BoundedAudioPacketQueue> queue = t.queue;
  const std::shared_ptr<AudioPacketDrainWorker> worker = t.worker;
  // Must precede the snapshot: tear-down still flushes gathered audio into the queue, and the
  // boundary needs the last host time and frame count after that.
  co_await stopTrackSource(track, resources);
  if (!queue || !worker || !t.pipeline) {
    co_await shutDownTrack(track, reason, run, resources);
    co_return;
  }

  // The pipeline learns where the old source stopped, so that the audio of the new one is placed
  // after a gap instead of being joined to the old.
  const BoundedAudioPacketQueue::Snapshot stoppedAt = queue->snapshot();
  const AudioPacketDrainWorker::RecoveryBoundary boundary{reason, stoppedAt.lastHostTime,
                                                          stoppedAt.lastAcceptedFrameCount, deps_.timingTimebase};
  std::vector<CapturePipelineEvent> events = co_await worker->stopForRecovery(boundary);
  // Looked for now, because the next step moves the events away.
  const bool pipelineFailed = std::any_of(events.begin(), events.end(), [](const CapturePipelineEvent& event) {
    return std::holds_alternative<pipeline_event::TrackFailed>(event);
  });
  co_await applyPipelineEvents(std::move(events), run, false);
  // If the run is stopping, shutDownTrack returns at once and the stop that waits on this
  // operation finishes the track. In the other cases the track ends here, before a new capturer is
  // made.
  if (!isLive(run, resources) || t.recoveryTerminalRequested || pipelineFailed) {
    co_await shutDownTrack(track, reason, run, resources);
    co_return;
  }

  // The same pipeline behind a new queue, worker and capturer; the new queue starts at the rate
  // the old capturer had set, and the new capturer matches it to its device again.
  t.retiredQueue = queue->snapshot();
  t.queue = std::make_shared<BoundedAudioPacketQueue>(queue->format(), BoundedAudioPacketQueue::kProductionSlotCount,
                                                      BoundedAudioPacketQueue::kProductionSlotCapacity);
  t.worker = makeWorker(track, *resources, run);
  // Order matters: the worker and the capturer both take t.queue, so they are made after it was
  // replaced, and the worker runs before the capturer starts.
  makeSource(track, *resources);
  t.worker->start();

  if (track == CaptureTrack::system) {
    // An application's audio is found again: it may play through another stream by now. Still
    // under the operation, so that a stop meanwhile finds the new capturer unstarted.
    std::optional<SystemAudioCaptureTarget> target;
    // A handler may not contain co_await, so a failure just leaves the target empty and the check
    // below shuts the track down.
    try {
      target = co_await resolveSystemTarget(resources->candidateID);
    } catch (const std::exception&) {
      // A resolver that fails finds nothing.
    }
    if (!target || !isLive(run, resources)) {
      operation.reset();
      co_await shutDownTrack(track, reason, run, resources);
      co_return;
    }
    resources->systemCaptureTarget = std::move(*target);
  }
  operation.reset();
  const std::optional<AudioSampleFormat> reported = (co_await startSource(track, resources)).format;
  // The format is compared after the start, when the capturer has set the new queue's rate. A
  // second route change during the start also counts as failure, as the capturer may already be on
  // an outdated device.
  const bool recovered = reported && isLive(run, resources) && sameCaptureFormat(*reported, t.queue->format()) &&
                         !t.recoveryTerminalRequested;
  // On success the track stays recovering until its pipeline reports the interruption.
  if (!recovered) co_await shutDownTrack(track, reason, run, resources);
}

// Ends one track for good while the other may go on. The capturer stops before the worker, so the
// worker drains all that was delivered, and only then is the failure recorded. It ignores a track
// that never started or is already shut down.
asio::awaitable<void> ProductionCaptureSession::shutDownTrack(CaptureTrack track, CaptureGapReason reason,
                                                              CaptureRunID run,
                                                              std::shared_ptr<RunResources> resources) {
  if (resources->stopping) co_return;
  TrackResources& t = trackOf(*resources, track);
  if (!t.started || t.routeShutdown) co_return;
  const TrackOperation operation(t);
  // Set before the first suspension, which makes a second call return early. stop reads it to
  // leave this track's capturer and worker alone.
  t.routeShutdown = true;
  t.recovering = false;
  co_await stopTrackSource(track, resources);
  std::vector<CapturePipelineEvent> events;
  if (const std::shared_ptr<AudioPacketDrainWorker> worker = t.worker) events = co_await worker->stop(reason);
  // Passing true drops the degradation reports among these events; the failure recorded below
  // takes their place.
  co_await applyPipelineEvents(std::move(events), run, true);
  // A stop that came meanwhile waits for this: the track's failure still belongs to the run.
  if (!isCurrent(run, resources) || !resources->health) co_return;
  std::vector<CaptureHealthEvent> reported =
      co_await callActor(resources->health->strand(), resources->health->recordFailure(track, reason));
  // While a stop is under way the events are still published, but they must not schedule another
  // stop.
  if (isCurrent(run, resources)) co_await yieldHealth(std::move(reported), run, resources, !resources->stopping);
}

asio::awaitable<void> ProductionCaptureSession::emitPipelineEvents(std::weak_ptr<ProductionCaptureSession> session,
                                                                   CaptureRunID run,
                                                                   std::vector<CapturePipelineEvent> events) {
  // Called from the worker, off the session's strand, hence the hop below. The local pointer keeps
  // the session alive until the events are applied; if it is gone already they are dropped.
  const std::shared_ptr<ProductionCaptureSession> self = session.lock();
  if (!self) co_return;
  co_await callActor(self->strand(), self->applyPipelineEvents(std::move(events), run, false));
}

// Records each pipeline event in the run's state and publishes it, in the order given. Must run on
// the session's strand and before the run is erased, since it finds the run by id; events for an
// unknown run are dropped.
asio::awaitable<void> ProductionCaptureSession::applyPipelineEvents(std::vector<CapturePipelineEvent> events,
                                                                    CaptureRunID run, bool fromShutdown) {
  const auto found = runs_.find(run);
  if (found == runs_.end() || !found->second->health) co_return;
  const std::shared_ptr<RunResources> resources = found->second;
  for (CapturePipelineEvent& event : events) {
    // Handling the previous event may have suspended, and the run may have been erased in that
    // time.
    if (!isCurrent(run, resources)) co_return;
    if (auto* closed = std::get_if<pipeline_event::SegmentClosed>(&event)) {
      // Copied before the next line moves the event out.
      trackOf(*resources, closed->segment.descriptor.track).closedSegments.push_back(closed->segment);
      resources->continuation.yield(CaptureSessionEvent{run, std::move(*closed)});
    } else if (auto* gap = std::get_if<pipeline_event::Gap>(&event)) {
      trackOf(*resources, gap->gap.track).gaps.push_back(gap->gap);
      // Gaps are kept twice: by track for the diagnostics, and here for both tracks together, in
      // order of arrival, for the close facts.
      resources->finalGaps.push_back(gap->gap);
      resources->continuation.yield(CaptureSessionEvent{run, std::move(*gap)});
    } else if (auto* degraded = std::get_if<pipeline_event::TrackDegraded>(&event)) {
      // A shut-down track reports itself failed instead.
      if (fromShutdown) continue;
      TrackResources& t = trackOf(*resources, degraded->track);
      // Makes makeCloseFacts list the track as partial even if it later stops normally.
      t.wasDegraded = true;
      // The pipeline has placed the interruption of a recovery: the recovery is over.
      t.recovering = false;
      std::vector<CaptureHealthEvent> reported = co_await callActor(
          resources->health->strand(), resources->health->recordDegradation(degraded->track, degraded->reason));
      if (!isCurrent(run, resources)) co_return;
      co_await yieldHealth(std::move(reported), run, resources, true);
      // The route changed again during the recovery that has just ended. Only one recovery is
      // allowed, so the track is now shut down, with the reason noted at the time.
      if (t.recoveryTerminalRequested && !t.routeShutdown) {
        spawnTask(strand_, shutDownTrackLater(weak_from_this(), run, degraded->track,
                                              t.recoveryTerminalReason.value_or(CaptureGapReason::routeChanged)));
      }
    } else if (auto* failed = std::get_if<pipeline_event::TrackFailed>(&event)) {
      std::vector<CaptureHealthEvent> reported = co_await callActor(
          resources->health->strand(), resources->health->recordFailure(failed->track, failed->reason));
      if (!isCurrent(run, resources)) co_return;
      co_await yieldHealth(std::move(reported), run, resources, true);
      // A failed pipeline takes nothing more: its capturer and worker are stopped too.
      TrackResources& t = trackOf(*resources, failed->track);
      // A track that shutDownTrack is already ending needs no second task.
      if (t.worker && !t.routeShutdown) {
        t.recovering = false;
        spawnTask(strand_, shutDownTrackLater(weak_from_this(), run, failed->track, failed->reason));
      }
    }
  }
}

// Ends a run once, whoever asks: the user of the session, a failed start or the automatic stop. An
// unknown or finished run counts as stopped, and a concurrent call returns only when the first has
// completed the teardown.
asio::awaitable<CaptureStopOutcome> ProductionCaptureSession::stop(CaptureRunID run) {
  const auto found = runs_.find(run);
  if (found == runs_.end()) co_return CaptureStopOutcome::stopped;
  const std::shared_ptr<RunResources> resources = found->second;
  if (resources->stopping) {
    // Another stop owns the teardown: return once it has finished the run.
    if (!resources->teardownFinalized) {
      // finalizeTeardown finishes this stream without sending a value; that end is what wakes the
      // caller.
      auto [waiter, wake] = AsyncStream<bool>::make();
      resources->teardownWaiters.push_back(std::move(wake));
      co_await waiter.next();
    }
    co_return CaptureStopOutcome::stopped;
  }
  // Set before the first suspension: from now on isLive is false, so pending starts and recoveries
  // give up at their next check and no further track operation begins its work.
  resources->stopping = true;
  // A recovery or shut-down under way ends first: the stop then takes whatever it left running.
  for (const CaptureTrack track : kTracks) co_await waitUntilSettled(trackOf(*resources, track));

  // A track shut down earlier has its capturer and worker stopped already.
  const bool microphoneShutDown = resources->tracks[0].routeShutdown;
  const bool systemShutDown = resources->tracks[1].routeShutdown;
  const std::shared_ptr<MicrophoneCapturer> microphoneSource =
      microphoneShutDown ? nullptr : resources->microphoneSource;
  const std::shared_ptr<ApplicationAudioCapturer> applicationSource =
      systemShutDown ? nullptr : resources->applicationSource;
  const std::shared_ptr<AudioPacketDrainWorker> microphoneWorker =
      microphoneShutDown ? nullptr : resources->tracks[0].worker;
  const std::shared_ptr<AudioPacketDrainWorker> systemWorker = systemShutDown ? nullptr : resources->tracks[1].worker;
  // Taken out of the resources. A monitor still being started is not here yet; startRouteMonitor
  // stops it on finding the run no longer live.
  const std::shared_ptr<AudioRouteMonitor> routeMonitor = std::exchange(resources->routeMonitor, nullptr);
  const TaskHandle routeObservation = std::exchange(resources->routeObservation, TaskHandle{});

  // Capturers first, so nothing more reaches the queues; then the workers drain what did.
  if (microphoneSource) co_await microphoneSource->stop();
  if (applicationSource) co_await applicationSource->stop();
  routeObservation.cancel();
  if (routeMonitor) co_await callActor(routeMonitor->strand(), routeMonitor->stop());
  std::vector<CapturePipelineEvent> microphoneEvents;
  std::vector<CapturePipelineEvent> systemEvents;
  // No reason is given, as this is the ordinary end of a track; shutDownTrack passes one for a
  // failure. The events come back as a result and are applied in finalizeTeardown.
  if (microphoneWorker) microphoneEvents = co_await microphoneWorker->stop(std::nullopt);
  if (systemWorker) systemEvents = co_await systemWorker->stop(std::nullopt);
  co_await finalizeTeardown(std::move(microphoneEvents), std::move(systemEvents), run, resources);
  co_return CaptureStopOutcome::stopped;
}
// Closes the books of a run whose capturers and workers have stopped: applies the last events,
// takes the final health, hands out diagnostics and close facts, erases the run, and wakes whoever
// waits on the teardown.
asio::awaitable<void> ProductionCaptureSession::finalizeTeardown(std::vector<CapturePipelineEvent> microphoneEvents,
                                                                 std::vector<CapturePipelineEvent> systemEvents,
                                                                 CaptureRunID run,
                                                                 std::shared_ptr<RunResources> resources) {
  // Must come before the erase, because applyPipelineEvents finds the run in runs_. Segments and
  // gaps closed by the final drain would otherwise be missing from the facts.
  if (isCurrent(run, resources)) {
    co_await applyPipelineEvents(std::move(microphoneEvents), run, false);
    co_await applyPipelineEvents(std::move(systemEvents), run, false);
  }
  if (isCurrent(run, resources)) {
    for (const CaptureTrack track : kTracks) {
      TrackResources& t = trackOf(*resources, track);
      // A track without a pipeline, as in a run stopped before it was built, counts as
      // unconfirmed.
      t.hasUnconfirmedSegment =
          t.pipeline ? co_await callActor(t.pipeline->strand(), t.pipeline->hasUnconfirmedSegment()) : true;
    }
    std::optional<CaptureHealthMonitor::Health> health;
    if (resources->health) {
      // Marked only now, after the last events, so that a failure among them is recorded before
      // the track is called stopped.
      co_await callActor(resources->health->strand(), resources->health->markStopped(CaptureTrack::microphone));
      co_await callActor(resources->health->strand(), resources->health->markStopped(CaptureTrack::system));
      health = co_await callActor(resources->health->strand(), resources->health->health());
    }
    if (health) {
      // A run stopped before start built its tracks has no health monitor and so yields neither
      // diagnostics nor facts.
      if (std::optional<CaptureRunDiagnostics> diagnostics = makeRunDiagnostics(run, *resources, *health)) {
        if (deps_.diagnosticsSink) deps_.diagnosticsSink->continuation().yield(*diagnostics);
        std::optional<ProductionManifestCloseFacts> facts = makeCloseFacts(run, *resources, *diagnostics);
        // Without facts nothing is recorded; diagnostics may still have gone out above.
        if (facts && deps_.finalFactsSink) deps_.finalFactsSink->record(std::move(*facts));
      }
    }
    runs_.erase(run);
  }
  resources->continuation.finish();
  // Nothing suspends between the erase and the wake-up, so a concurrent stop has either queued
  // itself already or no longer finds the run.
  resources->teardownFinalized = true;
  for (const AsyncStreamContinuation<bool>& waiter : resources->teardownWaiters) waiter.finish();
  resources->teardownWaiters.clear();
}

std::optional<CaptureRunDiagnostics> ProductionCaptureSession::makeRunDiagnostics(
    CaptureRunID run, const RunResources& resources, const CaptureHealthMonitor::Health& health) const {
  // Empty for a run that never got its queues, or when the health report lacks one of the tracks.
  if (!resources.tracks[0].queue || !resources.tracks[1].queue) return std::nullopt;
  const auto microphoneHealth = health.find(CaptureTrack::microphone);
  const auto systemHealth = health.find(CaptureTrack::system);
  if (microphoneHealth == health.end() || systemHealth == health.end()) return std::nullopt;
  const auto trackDiagnostics = [](const TrackResources& t, const CaptureTrackHealth& terminal) {
    // Counts span the whole run: the queue retired by a recovery is merged with the present one.
    return CaptureTrackRunDiagnostics{mergedSnapshot(t.retiredQueue, t.queue->snapshot()), t.closedSegments, t.gaps,
                                      t.recoveryAttempts, terminal};
  };
  CaptureRunDiagnostics diagnostics{run, trackDiagnostics(resources.tracks[0], microphoneHealth->second),
                                    trackDiagnostics(resources.tracks[1], systemHealth->second), std::nullopt};
  // Uses the merged first host times, so a recovery does not change the drift: the first frame
  // before the break still counts.
  diagnostics.alignedFirstFrameDriftNanoseconds = CaptureTiming::driftNanoseconds(
      diagnostics.microphone.queue.firstHostTime, diagnostics.system.queue.firstHostTime, deps_.timingTimebase);
  return diagnostics;
}

// Decides whether the run can say what it recorded, and which tracks are partial. If the
// microphone failed and the system track stopped normally after a degradation, both are listed; if
// that system track still has an unconfirmed part, there are no facts at all.
std::optional<ProductionManifestCloseFacts> ProductionCaptureSession::makeCloseFacts(
    CaptureRunID run, const RunResources& resources, const CaptureRunDiagnostics& diagnostics) const {
  if (diagnostics.run != run || !resources.startedAt || !resources.startTimeZone) return std::nullopt;
  std::vector<CaptureTrack> partialTracks;
  for (const CaptureTrack track : kTracks) {
    const TrackResources& t = track == CaptureTrack::microphone ? resources.tracks[0] : resources.tracks[1];
    const CaptureTrackHealth& terminal =
        track == CaptureTrack::microphone ? diagnostics.microphone.terminalHealth : diagnostics.system.terminalHealth;
    if (std::holds_alternative<track_health::Failed>(terminal)) {
      // A failed track is partial whatever it left open: its unconfirmed part is not in the
      // manifest and its reservation is the spool's recovery's to clear. Withholding the facts
      // here would leave the recording unclosable.
      partialTracks.push_back(track);
      continue;
    }
    // Facts need a final state: a track that is neither failed nor stopped withholds them for the
    // whole run.
    if (!std::holds_alternative<track_health::Stopped>(terminal)) return std::nullopt;
    // A track that stopped normally with a part the spool did not confirm cannot say what it holds.
    if (t.hasUnconfirmedSegment) return std::nullopt;
    // Reached only by a track that stopped with its parts confirmed; it is partial if it was ever
    // interrupted, and complete otherwise.
    if (t.wasDegraded) partialTracks.push_back(track);
  }
  return ProductionManifestCloseFacts{deps_.context, run,         run.value, *resources.startedAt,
                                      *resources.startTimeZone, resources.finalGaps, std::move(partialTracks)};
}

}  // namespace lw
