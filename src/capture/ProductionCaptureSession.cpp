#include "capture/ProductionCaptureSession.h"

#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "core/Check.h"
#include "core/Text.h"
#include "core/async/ActorCall.h"
#include "core/async/Task.h"
#include "upload_api/RecordingUploadError.h"

namespace lw {
namespace {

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

constexpr std::array kTracks{CaptureTrack::microphone, CaptureTrack::system};

// What a capturer may report and still be started: the queue's format after the capturer
// matched it to the device.
bool sameCaptureFormat(const AudioSampleFormat& reported, const AudioSampleFormat& queue) {
  return reported.sampleRate == queue.sampleRate && reported.channels == queue.channels &&
         reported.layout == queue.layout;
}

}  // namespace

ProductionCaptureSessionError::ProductionCaptureSessionError(Case c) : std::runtime_error(describe(c)), case_(c) {}

std::shared_ptr<ProductionCaptureSession> ProductionCaptureSession::make(ActorStrand strand, Dependencies dependencies) {
  if (!dependencies.sourceFactory || !dependencies.sink || !dependencies.privateEncoderFactory ||
      !dependencies.recordingClock || !dependencies.startClock || !dependencies.sleeper) {
    throw std::invalid_argument("ProductionCaptureSession: missing dependency");
  }
  return std::shared_ptr<ProductionCaptureSession>(new ProductionCaptureSession(std::move(strand), std::move(dependencies)));
}

ProductionCaptureSession::ProductionCaptureSession(ActorStrand strand, Dependencies dependencies)
    : strand_(std::move(strand)), deps_(std::move(dependencies)) {}

bool ProductionCaptureSession::isCodecAccepted() const {
  return deps_.codec.decision == CaptureCodecConfiguration::Decision::acceptedForProduction;
}

ProductionCaptureSession::TrackResources& ProductionCaptureSession::trackOf(RunResources& run, CaptureTrack track) {
  return run.tracks[track == CaptureTrack::microphone ? 0 : 1];
}

bool ProductionCaptureSession::isCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const {
  const auto found = runs_.find(run);
  return found != runs_.end() && found->second == resources;
}

void ProductionCaptureSession::checkCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const {
  if (!isCurrent(run, resources) || resources->stopping) {
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::invalidRun);
  }
}

asio::awaitable<PreparedCaptureRun> ProductionCaptureSession::prepare() {
  if (productionContextPrepared_) {
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::productionContextAlreadyPrepared);
  }
  productionContextPrepared_ = true;
  if (nextID_ == std::numeric_limits<std::uint64_t>::max()) LW_UNREACHABLE("capture run ids are never exhausted");
  const CaptureRunID id{++nextID_};
  auto [stream, continuation] = AsyncStream<CaptureSessionEvent>::make();
  auto resources = std::make_shared<RunResources>(std::move(continuation));
  runs_.emplace(id, std::move(resources));
  co_return PreparedCaptureRun{id, std::move(stream)};
}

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
    t.pipeline = std::make_shared<TrackCapturePipeline>(track, deps_.codec, std::move(encoder), anchor,
                                                        deps_.timingTimebase, makeStrand(deps_.workers));
  }
  for (const CaptureTrack track : kTracks) {
    TrackResources& t = trackOf(resources, track);
    std::weak_ptr<ProductionCaptureSession> weak = weak_from_this();
    AudioPacketDrainWorker::EventSink emit = [weak, run](std::vector<CapturePipelineEvent> events) {
      return emitPipelineEvents(weak, run, std::move(events));
    };
    t.worker = AudioPacketDrainWorker::make(track, t.queue, t.pipeline, std::move(emit), makeStrand(deps_.workers),
                                            *deps_.sleeper);
  }
  resources.microphoneSource = deps_.sourceFactory->makeMicrophoneCapturer(resources.tracks[0].queue);
  resources.applicationSource = deps_.sourceFactory->makeApplicationCapturer(resources.tracks[1].queue);
  resources.health = std::make_shared<CaptureHealthMonitor>(makeStrand(deps_.workers));
}

asio::awaitable<void> ProductionCaptureSession::start(std::string /*candidateID*/, CaptureRunID run) {
  const auto found = runs_.find(run);
  if (found == runs_.end() || found->second->startCompleted || found->second->stopping ||
      found->second->tracks[0].queue || found->second->tracks[1].queue) {
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::invalidRun);
  }
  const std::shared_ptr<RunResources> resources = found->second;
  if (!isCodecAccepted()) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  // Production records the global mix; resolving one application's output is not a production mode.
  const SystemAudioCaptureTarget target = system_audio_capture_target::GlobalMix{};

  const CaptureStartInstant startInstant = deps_.startClock->now();
  if (startInstant.utcOffsetSeconds % 60 != 0) throw RecordingUploadError::invalidRequest();
  RecordingStartTimeZone zone =
      RecordingStartTimeZone::validate(startInstant.timeZoneIdentifier, startInstant.utcOffsetSeconds / 60);
  resources->startTimeZone = std::move(zone);
  resources->startedAt = text::formatRfc3339Seconds(startInstant.date);

  const std::uint64_t anchor = deps_.recordingClock->now();
  if (anchor == 0) throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  buildTracks(*resources, anchor, run);
  resources->systemCaptureTarget = target;

  for (const CaptureTrack track : kTracks) trackOf(*resources, track).worker->start();
  for (const CaptureTrack track : kTracks) co_await startTrack(track, run, resources);

  if (!resources->tracks[0].started && !resources->tracks[1].started) {
    co_await stop(run);
    throw ProductionCaptureSessionError(ProductionCaptureSessionError::Case::notImplemented);
  }
  resources->startCompleted = true;
}

asio::awaitable<void> ProductionCaptureSession::startTrack(CaptureTrack track, CaptureRunID run,
                                                           std::shared_ptr<RunResources> resources) {
  TrackResources& t = trackOf(*resources, track);
  bool started = false;
  try {
    AudioSampleFormat reported;
    if (track == CaptureTrack::microphone) {
      reported = co_await resources->microphoneSource->start();
    } else {
      reported = co_await resources->applicationSource->start(*resources->systemCaptureTarget);
    }
    checkCurrent(run, resources);
    started = sameCaptureFormat(reported, t.queue->format());
  } catch (const ProductionCaptureSessionError&) {
    throw;
  } catch (const std::exception&) {
  }
  if (!started) {
    // A capturer that reported another format than its queue's may be running: stop it.
    if (track == CaptureTrack::microphone) {
      co_await resources->microphoneSource->stop();
    } else {
      co_await resources->applicationSource->stop();
    }
    checkCurrent(run, resources);
    std::vector<CaptureHealthEvent> events =
        co_await callActor(resources->health->strand(), resources->health->recordFailure(track, CaptureGapReason::unknown));
    co_await yieldHealth(std::move(events), run, resources);
    co_return;
  }
  t.started = true;
  co_await callActor(resources->health->strand(), resources->health->markHealthy(track));
  checkCurrent(run, resources);
  if (track == CaptureTrack::system && std::holds_alternative<system_audio_capture_target::GlobalMix>(*resources->systemCaptureTarget)) {
    resources->continuation.yield(CaptureSessionEvent{run, session_event::SystemAudioCaptureStarted{}});
  }
}

asio::awaitable<void> ProductionCaptureSession::yieldHealth(std::vector<CaptureHealthEvent> events, CaptureRunID run,
                                                            std::shared_ptr<RunResources> resources) {
  for (CaptureHealthEvent& event : events) {
    const bool bothFailed = std::holds_alternative<health_event::BothTracksFailed>(event);
    resources->continuation.yield(CaptureSessionEvent{run, session_event::Health{std::move(event)}});
    // Once both tracks have failed the run records nothing more: it ends by itself, unless the
    // start is still running and stops it on its own.
    if (bothFailed && resources->startCompleted && !resources->stopping && !resources->autoStopScheduled) {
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

asio::awaitable<void> ProductionCaptureSession::emitPipelineEvents(std::weak_ptr<ProductionCaptureSession> session,
                                                                   CaptureRunID run,
                                                                   std::vector<CapturePipelineEvent> events) {
  const std::shared_ptr<ProductionCaptureSession> self = session.lock();
  if (!self) co_return;
  co_await callActor(self->strand(), self->applyPipelineEvents(std::move(events), run));
}

asio::awaitable<void> ProductionCaptureSession::applyPipelineEvents(std::vector<CapturePipelineEvent> events,
                                                                    CaptureRunID run) {
  const auto found = runs_.find(run);
  if (found == runs_.end()) co_return;
  const std::shared_ptr<RunResources> resources = found->second;
  for (CapturePipelineEvent& event : events) {
    if (!isCurrent(run, resources)) co_return;
    if (auto* closed = std::get_if<pipeline_event::SegmentClosed>(&event)) {
      trackOf(*resources, closed->segment.descriptor.track).closedSegments.push_back(closed->segment);
      resources->continuation.yield(CaptureSessionEvent{run, std::move(*closed)});
    } else if (auto* gap = std::get_if<pipeline_event::Gap>(&event)) {
      trackOf(*resources, gap->gap.track).gaps.push_back(gap->gap);
      resources->finalGaps.push_back(gap->gap);
      resources->continuation.yield(CaptureSessionEvent{run, std::move(*gap)});
    } else if (auto* degraded = std::get_if<pipeline_event::TrackDegraded>(&event)) {
      trackOf(*resources, degraded->track).wasDegraded = true;
      std::vector<CaptureHealthEvent> reported = co_await callActor(
          resources->health->strand(), resources->health->recordDegradation(degraded->track, degraded->reason));
      if (isCurrent(run, resources)) co_await yieldHealth(std::move(reported), run, resources);
    } else if (auto* failed = std::get_if<pipeline_event::TrackFailed>(&event)) {
      std::vector<CaptureHealthEvent> reported = co_await callActor(
          resources->health->strand(), resources->health->recordFailure(failed->track, failed->reason));
      if (isCurrent(run, resources)) co_await yieldHealth(std::move(reported), run, resources);
    }
  }
}

asio::awaitable<CaptureStopOutcome> ProductionCaptureSession::stop(CaptureRunID run) {
  const auto found = runs_.find(run);
  if (found == runs_.end()) co_return CaptureStopOutcome::stopped;
  const std::shared_ptr<RunResources> resources = found->second;
  if (resources->stopping) {
    // Another stop owns the teardown: return once it has finished the run.
    if (!resources->teardownFinalized) {
      auto [waiter, wake] = AsyncStream<bool>::make();
      resources->teardownWaiters.push_back(std::move(wake));
      co_await waiter.next();
    }
    co_return CaptureStopOutcome::stopped;
  }
  resources->stopping = true;

  // Capturers first, so nothing more reaches the queues; then the workers drain what did.
  if (resources->microphoneSource) co_await resources->microphoneSource->stop();
  if (resources->applicationSource) co_await resources->applicationSource->stop();
  std::vector<CapturePipelineEvent> microphoneEvents;
  std::vector<CapturePipelineEvent> systemEvents;
  if (auto worker = resources->tracks[0].worker) microphoneEvents = co_await worker->stop(std::nullopt);
  if (auto worker = resources->tracks[1].worker) systemEvents = co_await worker->stop(std::nullopt);
  co_await finalizeTeardown(std::move(microphoneEvents), std::move(systemEvents), run, resources);
  co_return CaptureStopOutcome::stopped;
}

asio::awaitable<void> ProductionCaptureSession::finalizeTeardown(std::vector<CapturePipelineEvent> microphoneEvents,
                                                                 std::vector<CapturePipelineEvent> systemEvents,
                                                                 CaptureRunID run,
                                                                 std::shared_ptr<RunResources> resources) {
  if (isCurrent(run, resources)) {
    co_await applyPipelineEvents(std::move(microphoneEvents), run);
    co_await applyPipelineEvents(std::move(systemEvents), run);
  }
  if (isCurrent(run, resources)) {
    for (const CaptureTrack track : kTracks) {
      TrackResources& t = trackOf(*resources, track);
      t.hasUnconfirmedSegment =
          t.pipeline ? co_await callActor(t.pipeline->strand(), t.pipeline->hasUnconfirmedSegment()) : true;
    }
    std::optional<CaptureHealthMonitor::Health> health;
    if (resources->health) {
      co_await callActor(resources->health->strand(), resources->health->markStopped(CaptureTrack::microphone));
      co_await callActor(resources->health->strand(), resources->health->markStopped(CaptureTrack::system));
      health = co_await callActor(resources->health->strand(), resources->health->health());
    }
    if (health) {
      if (std::optional<CaptureRunDiagnostics> diagnostics = makeRunDiagnostics(run, *resources, *health)) {
        std::optional<ProductionManifestCloseFacts> facts = makeCloseFacts(run, *resources, *diagnostics);
        if (facts && deps_.finalFactsSink) deps_.finalFactsSink->record(std::move(*facts));
      }
    }
    runs_.erase(run);
  }
  resources->continuation.finish();
  resources->teardownFinalized = true;
  for (const AsyncStreamContinuation<bool>& waiter : resources->teardownWaiters) waiter.finish();
  resources->teardownWaiters.clear();
}

std::optional<CaptureRunDiagnostics> ProductionCaptureSession::makeRunDiagnostics(
    CaptureRunID run, const RunResources& resources, const CaptureHealthMonitor::Health& health) const {
  if (!resources.tracks[0].queue || !resources.tracks[1].queue) return std::nullopt;
  const auto microphoneHealth = health.find(CaptureTrack::microphone);
  const auto systemHealth = health.find(CaptureTrack::system);
  if (microphoneHealth == health.end() || systemHealth == health.end()) return std::nullopt;
  const auto trackDiagnostics = [](const TrackResources& t, const CaptureTrackHealth& terminal) {
    return CaptureTrackRunDiagnostics{t.queue->snapshot(), t.closedSegments, t.gaps, 0, terminal};
  };
  CaptureRunDiagnostics diagnostics{run, trackDiagnostics(resources.tracks[0], microphoneHealth->second),
                                    trackDiagnostics(resources.tracks[1], systemHealth->second), std::nullopt};
  diagnostics.alignedFirstFrameDriftNanoseconds = CaptureTiming::driftNanoseconds(
      diagnostics.microphone.queue.firstHostTime, diagnostics.system.queue.firstHostTime, deps_.timingTimebase);
  return diagnostics;
}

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
    if (!std::holds_alternative<track_health::Stopped>(terminal)) return std::nullopt;
    // A track that stopped normally with a part the spool did not confirm cannot say what it holds.
    if (t.hasUnconfirmedSegment) return std::nullopt;
    if (t.wasDegraded) partialTracks.push_back(track);
  }
  return ProductionManifestCloseFacts{deps_.context, run,         run.value, *resources.startedAt,
                                      *resources.startTimeZone, resources.finalGaps, std::move(partialTracks)};
}

}  // namespace lw
