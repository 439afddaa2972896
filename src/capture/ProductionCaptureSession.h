#pragma once

// Owns the capture runs of one production recording. A run records the microphone and the system
// mix at once: per track a packet queue, a spool-backed encoder, a pipeline and a drain worker,
// and a capturer feeding the queue. Everything that happens reaches the run's one event stream.
// A route monitor watches the devices while the run captures: a track whose device changes gets
// one recovery per run (a new queue, worker and capturer over the same pipeline); a second change,
// a revoked microphone permission or a failed pipeline shuts the track down for the rest of the
// run. Stopping a run tears it down once, however many callers stop it, and leaves the facts that
// close the recording's manifest with the final-facts sink.
//
// An actor: call prepare, start and stop through callActor on its strand. Every suspension lets
// other operations of the session run, so each step re-checks its run afterwards.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/AudioCapturers.h"
#include "capture/AudioPacketDrainWorker.h"
#include "capture/BoundedAudioPacketQueue.h"
#include "capture/CaptureClocks.h"
#include "capture/CaptureDiagnosticsSink.h"
#include "capture/CaptureDrainTicker.h"
#include "capture/CaptureHealthMonitor.h"
#include "capture/CaptureModel.h"
#include "capture/CaptureTiming.h"
#include "capture/ProductionCaptureTargetResolving.h"
#include "capture/ProductionManifestCloseFacts.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "capture/TrackCapturePipeline.h"
#include "core/Time.h"
#include "core/async/AsyncStream.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"
#include "spool/ProductionSpoolSegmentSink.h"

namespace lw {

class ProductionCaptureSessionError : public std::runtime_error {
 public:
  enum class Case { notImplemented, invalidRun, productionContextAlreadyPrepared };
  // `trackFailure`: for a start that no track survived, the reason of the first that failed.
  explicit ProductionCaptureSessionError(Case c, std::optional<CaptureGapReason> trackFailure = std::nullopt);
  Case errorCase() const noexcept { return case_; }
  std::optional<CaptureGapReason> trackFailure() const noexcept { return trackFailure_; }

 private:
  Case case_;
  std::optional<CaptureGapReason> trackFailure_;
};

struct PreparedCaptureRun {
  CaptureRunID id;
  AsyncStream<CaptureSessionEvent> events;
};

class ProductionCaptureSession : public std::enable_shared_from_this<ProductionCaptureSession> {
 public:
  struct Dependencies {
    // Production records the mix. One application's audio is a diagnostic mode: it needs the
    // resolver, which finds the application for the run's candidate.
    SystemTrackCaptureScope systemTrackCaptureScope = SystemTrackCaptureScope::globalMix;
    std::shared_ptr<ProductionCaptureTargetResolving> resolver;
    // Strands for the run's drain timer, pipelines, encoders and health monitor: an executor run
    // by one thread, so that a drain tick and the work it hands on wake no other thread.
    asio::any_io_executor workers;
    // Runs the spool's calls (the blocking pool; the test's context in tests).
    asio::any_io_executor blocking;
    std::shared_ptr<CaptureSourceFactory> sourceFactory;
    // One monitor per run, started with it and stopped at its teardown.
    std::shared_ptr<AudioRouteMonitorFactory> routeMonitorFactory;
    ProductionRecordingContext context;
    std::shared_ptr<ProductionSpoolSegmentSink> sink;
    ProductionSpoolM4ASegmentEncoder::PrivateEncoderFactory privateEncoderFactory;
    CaptureCodecConfiguration codec;
    std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink;
    // Where each finished run's diagnostics go; production gives none.
    std::shared_ptr<CaptureDiagnosticsSink> diagnosticsSink;
    CaptureTiming::Timebase timingTimebase;
    std::shared_ptr<const CaptureRecordingClock> recordingClock;
    std::shared_ptr<const CaptureStartClock> startClock;
    // Outlives the session and its runs' workers.
    Sleeper* sleeper = nullptr;
  };

  static constexpr std::int64_t kPartMilliseconds = 30'000;

  static std::shared_ptr<ProductionCaptureSession> make(ActorStrand strand, Dependencies dependencies);
  ProductionCaptureSession(const ProductionCaptureSession&) = delete;
  ProductionCaptureSession& operator=(const ProductionCaptureSession&) = delete;

  const ActorStrand& strand() const { return strand_; }
  bool isCodecAccepted() const;

  // At most once per session: productionContextAlreadyPrepared after that.
  asio::awaitable<PreparedCaptureRun> prepare();
  // Returns once at least one track captures. invalidRun for a run unknown, started, stopping or
  // stopped meanwhile; notImplemented when the codec is not for production, the host clock reads
  // 0, no application is found for the candidate (capturing one application), or no track
  // starts (the run is then stopped); the start time zone's own error
  // (RecordingUploadError::invalidRequest) for a zone that is not a whole number of minutes from
  // UTC or fails validation.
  asio::awaitable<void> start(std::string candidateID, CaptureRunID run);
  // Always stopped; returns once the run is removed and its stream has finished.
  asio::awaitable<CaptureStopOutcome> stop(CaptureRunID run);

 private:
  struct TrackResources {
    std::shared_ptr<BoundedAudioPacketQueue> queue;
    // What the queue a recovery replaced had seen, for the run's diagnostics.
    std::optional<BoundedAudioPacketQueue::Snapshot> retiredQueue;
    std::shared_ptr<TrackCapturePipeline> pipeline;
    std::shared_ptr<AudioPacketDrainWorker> worker;
    bool started = false;
    // Shut down for the rest of the run: its capturer and worker are stopped already.
    bool routeShutdown = false;
    std::uint8_t recoveryAttempts = 0;  // 0 or 1
    // From the first route change until the pipeline reports the interruption.
    bool recovering = false;
    // A further route change arrived while recovering: the track ends once the recovery is over.
    bool recoveryTerminalRequested = false;
    std::optional<CaptureGapReason> recoveryTerminalReason;
    // The first route event of the track seen before the start completed.
    std::optional<AudioRouteEvent> preStartRouteEvent;
    std::vector<ClosedAudioSegment> closedSegments;
    std::vector<CaptureGap> gaps;
    bool hasUnconfirmedSegment = false;
    bool wasDegraded = false;
    // Recoveries and shut-downs under way: a stop waits for them, so that it never takes a
    // track's capturer or worker from under one, nor closes the run before its end is in.
    int operationsUnderWay = 0;
    std::vector<AsyncStreamContinuation<bool>> settledWaiters;
  };

  struct RunResources {
    explicit RunResources(AsyncStreamContinuation<CaptureSessionEvent> events) : continuation(std::move(events)) {}
    AsyncStreamContinuation<CaptureSessionEvent> continuation;
    std::array<TrackResources, 2> tracks;  // microphone, system
    // One timer drains both tracks' queues, the workers a recovery makes included.
    std::shared_ptr<CaptureDrainTicker> drainTicker;
    std::shared_ptr<MicrophoneCapturer> microphoneSource;
    std::shared_ptr<ApplicationAudioCapturer> applicationSource;
    std::shared_ptr<AudioRouteMonitor> routeMonitor;
    TaskHandle routeObservation;
    std::shared_ptr<CaptureHealthMonitor> health;
    std::optional<SystemAudioCaptureTarget> systemCaptureTarget;
    // The candidate whose application a recovery of the system track resolves again.
    std::optional<std::string> candidateID;
    bool startCompleted = false;
    std::optional<std::string> startedAt;
    std::optional<RecordingStartTimeZone> startTimeZone;
    bool stopping = false;
    bool teardownFinalized = false;
    // Stops that wait for the first one's teardown; finished when the run is finalized.
    std::vector<AsyncStreamContinuation<bool>> teardownWaiters;
    bool autoStopScheduled = false;
    std::vector<CaptureGap> finalGaps;
    // Why the first track that could not start failed.
    std::optional<CaptureGapReason> startFailure;
  };

  ProductionCaptureSession(ActorStrand strand, Dependencies dependencies);

  static TrackResources& trackOf(RunResources& run, CaptureTrack track);
  // Holds a track's operation under way for as long as it lives.
  class TrackOperation;
  static asio::awaitable<void> waitUntilSettled(TrackResources& track);
  bool isCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const;
  // Registered as `resources` and not stopping.
  bool isLive(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const;
  void checkCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const;
  void buildTracks(RunResources& resources, std::uint64_t anchor, CaptureRunID run);
  std::shared_ptr<AudioPacketDrainWorker> makeWorker(CaptureTrack track, const RunResources& resources,
                                                     CaptureRunID run);
  void makeSource(CaptureTrack track, RunResources& resources);
  asio::awaitable<void> startRouteMonitor(CaptureRunID run, std::shared_ptr<RunResources> resources);
  asio::awaitable<void> startTrack(CaptureTrack track, CaptureRunID run, std::shared_ptr<RunResources> resources);
  // The capturer's start: its reported format, or nothing and why when it threw.
  struct SourceStart {
    std::optional<AudioSampleFormat> format;
    CaptureGapReason failure = CaptureGapReason::unknown;
  };
  asio::awaitable<SourceStart> startSource(CaptureTrack track, std::shared_ptr<RunResources> resources);
  // What the system track records now: the mix, or what the resolver finds for the candidate;
  // nothing when it finds nothing.
  asio::awaitable<std::optional<SystemAudioCaptureTarget>> resolveSystemTarget(std::optional<std::string> candidateID);
  asio::awaitable<void> stopTrackSource(CaptureTrack track, std::shared_ptr<RunResources> resources);
  // With `mayStopRun`, a bothTracksFailed among the events stops the run by itself, once.
  asio::awaitable<void> yieldHealth(std::vector<CaptureHealthEvent> events, CaptureRunID run,
                                    std::shared_ptr<RunResources> resources, bool mayStopRun);

  asio::awaitable<void> handleRouteEvent(AudioRouteEvent event, CaptureRunID run);
  asio::awaitable<void> replayPreStartRouteEvents(CaptureRunID run, std::shared_ptr<RunResources> resources);
  asio::awaitable<void> recoverTrack(CaptureTrack track, CaptureGapReason reason, CaptureRunID run,
                                     std::shared_ptr<RunResources> resources);
  asio::awaitable<void> shutDownTrack(CaptureTrack track, CaptureGapReason reason, CaptureRunID run,
                                      std::shared_ptr<RunResources> resources);
  asio::awaitable<void> applyPipelineEvents(std::vector<CapturePipelineEvent> events, CaptureRunID run,
                                            bool fromShutdown);
  asio::awaitable<void> finalizeTeardown(std::vector<CapturePipelineEvent> microphoneEvents,
                                         std::vector<CapturePipelineEvent> systemEvents, CaptureRunID run,
                                         std::shared_ptr<RunResources> resources);
  std::optional<CaptureRunDiagnostics> makeRunDiagnostics(CaptureRunID run, const RunResources& resources,
                                                          const CaptureHealthMonitor::Health& health) const;
  std::optional<ProductionManifestCloseFacts> makeCloseFacts(CaptureRunID run, const RunResources& resources,
                                                             const CaptureRunDiagnostics& diagnostics) const;

  static asio::awaitable<void> emitPipelineEvents(std::weak_ptr<ProductionCaptureSession> session, CaptureRunID run,
                                                  std::vector<CapturePipelineEvent> events);
  static asio::awaitable<void> stopAutomatically(std::weak_ptr<ProductionCaptureSession> session, CaptureRunID run);
  static asio::awaitable<void> shutDownTrackLater(std::weak_ptr<ProductionCaptureSession> session, CaptureRunID run,
                                                  CaptureTrack track, CaptureGapReason reason);
  static asio::awaitable<void> observeRoutes(std::weak_ptr<ProductionCaptureSession> session, CaptureRunID run,
                                             AsyncStream<AudioRouteEvent> events);
  static asio::awaitable<void> handleRouteEventThenSignal(std::weak_ptr<ProductionCaptureSession> session,
                                                          CaptureRunID run, AudioRouteEvent event,
                                                          AsyncStreamContinuation<bool> handled);

  ActorStrand strand_;
  Dependencies deps_;
  std::uint64_t nextID_ = 0;
  bool productionContextPrepared_ = false;
  std::map<CaptureRunID, std::shared_ptr<RunResources>> runs_;
};

}  // namespace lw
