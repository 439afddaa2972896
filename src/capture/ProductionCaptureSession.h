#pragma once

// Owns the capture runs of one production recording. A run records the microphone and the system
// mix at once: per track a packet queue, a spool-backed encoder, a pipeline and a drain worker,
// and a capturer feeding the queue. Everything that happens reaches the run's one event stream.
// Stopping a run tears it down once, however many callers stop it, and leaves the facts that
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
#include "capture/CaptureHealthMonitor.h"
#include "capture/CaptureModel.h"
#include "capture/CaptureTiming.h"
#include "capture/ProductionManifestCloseFacts.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "capture/TrackCapturePipeline.h"
#include "core/Time.h"
#include "core/async/AsyncStream.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "spool/ProductionSpoolSegmentSink.h"

namespace lw {

class ProductionCaptureSessionError : public std::runtime_error {
 public:
  enum class Case { notImplemented, invalidRun, productionContextAlreadyPrepared };
  explicit ProductionCaptureSessionError(Case c);
  Case errorCase() const noexcept { return case_; }

 private:
  Case case_;
};

struct PreparedCaptureRun {
  CaptureRunID id;
  AsyncStream<CaptureSessionEvent> events;
};

class ProductionCaptureSession : public std::enable_shared_from_this<ProductionCaptureSession> {
 public:
  struct Dependencies {
    // Strands for the run's workers, pipelines, encoders and health monitor.
    asio::any_io_executor workers;
    // Runs the spool's calls (the blocking pool; the test's context in tests).
    asio::any_io_executor blocking;
    std::shared_ptr<CaptureSourceFactory> sourceFactory;
    ProductionRecordingContext context;
    std::shared_ptr<ProductionSpoolSegmentSink> sink;
    ProductionSpoolM4ASegmentEncoder::PrivateEncoderFactory privateEncoderFactory;
    CaptureCodecConfiguration codec;
    std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink;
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
  // 0, or no track starts (the run is then stopped); RecordingUploadError(invalidRequest) for a
  // start zone that is not a whole number of minutes from UTC or fails validation.
  asio::awaitable<void> start(std::string candidateID, CaptureRunID run);
  // Always stopped; returns once the run is removed and its stream has finished.
  asio::awaitable<CaptureStopOutcome> stop(CaptureRunID run);

 private:
  struct TrackResources {
    std::shared_ptr<BoundedAudioPacketQueue> queue;
    std::shared_ptr<TrackCapturePipeline> pipeline;
    std::shared_ptr<AudioPacketDrainWorker> worker;
    bool started = false;
    std::vector<ClosedAudioSegment> closedSegments;
    std::vector<CaptureGap> gaps;
    bool hasUnconfirmedSegment = false;
    bool wasDegraded = false;
  };

  struct RunResources {
    explicit RunResources(AsyncStreamContinuation<CaptureSessionEvent> events) : continuation(std::move(events)) {}
    AsyncStreamContinuation<CaptureSessionEvent> continuation;
    std::array<TrackResources, 2> tracks;  // microphone, system
    std::shared_ptr<MicrophoneCapturer> microphoneSource;
    std::shared_ptr<ApplicationAudioCapturer> applicationSource;
    std::shared_ptr<CaptureHealthMonitor> health;
    std::optional<SystemAudioCaptureTarget> systemCaptureTarget;
    bool startCompleted = false;
    std::optional<std::string> startedAt;
    std::optional<RecordingStartTimeZone> startTimeZone;
    bool stopping = false;
    bool teardownFinalized = false;
    // Stops that wait for the first one's teardown; finished when the run is finalized.
    std::vector<AsyncStreamContinuation<bool>> teardownWaiters;
    bool autoStopScheduled = false;
    std::vector<CaptureGap> finalGaps;
  };

  ProductionCaptureSession(ActorStrand strand, Dependencies dependencies);

  static TrackResources& trackOf(RunResources& run, CaptureTrack track);
  bool isCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const;
  void checkCurrent(CaptureRunID run, const std::shared_ptr<RunResources>& resources) const;
  void buildTracks(RunResources& resources, std::uint64_t anchor, CaptureRunID run);
  asio::awaitable<void> startTrack(CaptureTrack track, CaptureRunID run, std::shared_ptr<RunResources> resources);
  asio::awaitable<void> yieldHealth(std::vector<CaptureHealthEvent> events, CaptureRunID run,
                                    std::shared_ptr<RunResources> resources);
  asio::awaitable<void> applyPipelineEvents(std::vector<CapturePipelineEvent> events, CaptureRunID run);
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

  ActorStrand strand_;
  Dependencies deps_;
  std::uint64_t nextID_ = 0;
  bool productionContextPrepared_ = false;
  std::map<CaptureRunID, std::shared_ptr<RunResources>> runs_;
};

}  // namespace lw
