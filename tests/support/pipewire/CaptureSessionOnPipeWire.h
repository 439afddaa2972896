#pragma once

// A production capture session on the PipeWire server this process is pointed at (a
// PrivatePipeWire), with the threads, clocks and encoder the application gives it, recording into
// a spool of the caller's, and what its run's events carried. For whole recordings driven from the
// caller's thread: the busy-server tests and the capture-under-load benchmark. Header only: its
// users link capture, the PipeWire and FFmpeg adapters, FFmpeg itself and the spool themselves.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureTrackMapping.h"
#include "capture/ProductionCaptureSession.h"
#include "capture/SystemCaptureClocks.h"
#include "core/async/BlockingPool.h"
#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "core/async/WorkerPool.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/ffmpeg/FfmpegDecoding.h"
#include "spool/EncryptedSpool.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "support/pipewire/RecordedTone.h"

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

// What a run's event stream carried.
struct CaptureRunEvents {
  std::mutex mutex;
  std::vector<ClosedAudioSegment> segments;
  std::vector<CaptureGap> gaps;
  std::vector<CaptureHealthEvent> health;
  bool finished = false;

  // Waits (bounded) until the stream has ended.
  bool waitUntilFinished(std::chrono::milliseconds timeout) {
    return PrivatePipeWire::waitUntil(
        [this] {
          const std::lock_guard lock(mutex);
          return finished;
        },
        timeout);
  }
};

// Spawned on a worker: reads the run's events into `seen` until the stream ends.
inline asio::awaitable<void> collectRunEvents(AsyncStream<CaptureSessionEvent> events,
                                              std::shared_ptr<CaptureRunEvents> seen) {
  while (std::optional<CaptureSessionEvent> event = co_await events.next()) {
    const std::lock_guard lock(seen->mutex);
    if (const auto* closed = std::get_if<session_event::SegmentClosed>(&event->payload)) {
      seen->segments.push_back(closed->segment);
    } else if (const auto* gap = std::get_if<session_event::Gap>(&event->payload)) {
      seen->gaps.push_back(gap->gap);
    } else if (const auto* health = std::get_if<session_event::Health>(&event->payload)) {
      seen->health.push_back(health->event);
    }
  }
  const std::lock_guard lock(seen->mutex);
  seen->finished = true;
}

// One track of a finished run as the spool holds it: every part decrypted and decoded by FFmpeg
// (through a file in `scratch`) at the rate it was encoded at, placed with the track's gaps on the
// run's host-time axis.
inline RecordedTone recordedTrack(EncryptedSpool& spool, const std::string& recordingID, CaptureTrack track,
                                  const std::vector<ClosedAudioSegment>& segments, const std::vector<CaptureGap>& gaps,
                                  const std::filesystem::path& scratch) {
  RecordedTone recorded;
  for (const ClosedAudioSegment& segment : segments) {
    if (segment.descriptor.track != track) continue;
    const auto* timing = std::get_if<part_timing::Available>(&segment.timing);
    if (timing == nullptr) throw std::runtime_error("a part without timing");
    std::vector<std::uint8_t> bytes;
    spool.streamDecryptedPart(recordingID, toSpoolTrack(track), segment.descriptor.sequence,
                              [&](std::span<const std::uint8_t> chunk) { bytes.insert(bytes.end(), chunk.begin(), chunk.end()); });
    const std::filesystem::path file = scratch / "part.m4a";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    DecodedFile decoded = decode(file);
    if (static_cast<std::int64_t>(decoded.samples.size()) < segment.descriptor.frameCount) {
      throw std::runtime_error("part " + std::to_string(segment.descriptor.sequence) + " decodes to " +
                               std::to_string(decoded.samples.size()) + " frames in a container of " +
                               std::to_string(decoded.containerFrames) + ", not its " +
                               std::to_string(segment.descriptor.frameCount));
    }
    decoded.samples.resize(static_cast<std::size_t>(segment.descriptor.frameCount));
    recorded.sampleRate = segment.codec.outputSampleRate;
    recorded.parts.push_back({timing->startOffsetNanoseconds, std::move(decoded.samples)});
  }
  for (const CaptureGap& gap : gaps) {
    if (gap.track != track) continue;
    if (!gap.startOffsetNanoseconds || !gap.durationNanoseconds) throw std::runtime_error("a gap without its place");
    recorded.gaps.push_back({*gap.startOffsetNanoseconds, *gap.durationNanoseconds});
  }
  return recorded;
}

}  // namespace lw::test
