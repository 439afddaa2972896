#pragma once

// A production capture session on the PipeWire server this process is pointed at (a
// PrivatePipeWire), with the threads, clocks and encoder the application gives it, recording into
// a spool of the caller's. For whole recordings driven from the caller's thread: the busy-server
// tests and the capture-under-load benchmark. Header only: its users link capture, the PipeWire
// and FFmpeg adapters and the spool themselves.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/ProductionCaptureSession.h"
#include "capture/SystemCaptureClocks.h"
#include "core/async/BlockingPool.h"
#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "core/async/WorkerPool.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "spool/EncryptedSpool.h"

namespace lw::test {

// The session's threads and clocks; they outlive the session made over them.
struct CaptureSessionThreads {
  // `captureThreads` run the drain timer, pipelines and encoders (the application runs one).
  explicit CaptureSessionThreads(std::size_t captureThreads) : capture(captureThreads) {}

  WorkerPool workers{2};
  WorkerPool capture;
  BlockingPool blocking{4};
  SystemSleeper sleeper;
  SystemClock clock;
};

// A session over `sources` that seals the recording `recordingID` (already created in `spool`).
inline std::shared_ptr<ProductionCaptureSession> makeCaptureSessionOnPipeWire(
    CaptureSessionThreads& threads, std::shared_ptr<CaptureSourceFactory> sources, std::shared_ptr<EncryptedSpool> spool,
    std::shared_ptr<FfmpegM4AAudioFileCoder> coder, const std::string& recordingID,
    std::shared_ptr<ProductionCaptureFinalFactsStore> facts) {
  ProductionCaptureSession::Dependencies deps;
  deps.workers = threads.capture.executor();
  deps.blocking = threads.blocking.executor();
  deps.sourceFactory = std::move(sources);
  deps.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
      std::make_shared<PipeWireAudioRouteSnapshotProvider>(std::make_shared<PipeWireMicrophonePermissionReader>()),
      threads.sleeper, std::chrono::seconds(1), threads.workers.executor());
  deps.context = ProductionRecordingContext{recordingID};
  deps.sink = std::move(spool);
  deps.privateEncoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(threads.capture.executor(), coder);
  deps.codec = CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000,
                                         CaptureCodecConfiguration::Decision::acceptedForProduction};
  deps.finalFactsSink = std::move(facts);
  deps.timingTimebase = SystemCaptureRecordingClock::kTimebase;
  deps.recordingClock = std::make_shared<SystemCaptureRecordingClock>();
  deps.startClock = std::make_shared<SystemCaptureStartClock>(threads.clock);
  deps.sleeper = &threads.sleeper;
  return ProductionCaptureSession::make(threads.workers.makeStrand(), std::move(deps));
}

// A run's operations, awaited from the caller's thread.
template <class T>
T awaitOn(const ActorStrand& strand, asio::awaitable<T> operation) {
  return asio::co_spawn(strand, std::move(operation), asio::use_future).get();
}

// A run's events stream cannot be default-made, as a future's value must be: carried in an optional.
inline asio::awaitable<std::optional<PreparedCaptureRun>> prepareCaptureRun(
    std::shared_ptr<ProductionCaptureSession> session) {
  co_return co_await session->prepare();
}

}  // namespace lw::test
