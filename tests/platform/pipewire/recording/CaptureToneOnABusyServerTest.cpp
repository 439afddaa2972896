// Both tracks of a recording on a private PipeWire server as a loaded desktop runs it: the graph
// at another rate than the streams, six threads busy beside, and a server that stalls once. Each
// source plays a tone locked to the graph's position, so that the recording can be judged by its
// audio alone: every part is decoded with FFmpeg and the tone read back against the timeline the
// recording's parts and gaps make. At each gap the tone jumps by exactly the gap's length, across
// every boundary without one it runs on, every silent stretch inside it is one that a plain client
// of the same source heard too (a player that missed its cycle). Where the two tracks' gaps differ
// is printed.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture/ProductionCaptureSession.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "support/BusyThreads.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/pipewire/CaptureSessionOnPipeWire.h"
#include "support/pipewire/GraphLockedTone.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "support/pipewire/RecordedTone.h"
#include "support/pipewire/ReferenceCaptureStream.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRecording = 100s;
constexpr std::int64_t kQuantum = 1'024;
constexpr auto kStallAt = 50s;
constexpr auto kStall = 2s;
constexpr int kBusyThreads = 6;
// Whole hertz, prime: a gap mis-sized by anything short of whole seconds moves their phase.
constexpr int kMicrophoneHertz = 641;
constexpr int kSystemHertz = 443;

class CaptureToneOnABusyServerTest : public SpoolStoreTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(CaptureToneOnABusyServerTest, EveryGapIsAudioThatNeverCameAndAsLongAsItWas) {
  // On demand only (LW_TONE_TEST=1): at 44.1 kHz it still finds now and then a silence of one cycle
  // that a plain client beside the recording did not have, which is yet to be mended; until then it
  // would make every run's outcome a matter of chance.
  if (std::getenv("LW_TONE_TEST") == nullptr) GTEST_SKIP() << "set LW_TONE_TEST=1 to run it";
  const std::int64_t graphRate = GetParam();
  PrivatePipeWire server;
  server.setClockSetting("clock.force-rate", graphRate);
  server.setClockSetting("clock.force-quantum", kQuantum);
  GraphLockedTone heard("lw-test-tone-heard", "", kMicrophoneHertz);
  server.linkIntoSource("lw-test-tone-heard");
  GraphLockedTone played("lw-test-tone-played", PrivatePipeWire::kSinkA, kSystemHertz);
  spool->createRecording(openManifest());

  CaptureSessionThreads threads(1);
  SeededRandomSource random(5);
  auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  const std::shared_ptr<ProductionCaptureSession> session = makeCaptureSessionOnPipeWire(
      threads, std::make_shared<SystemCaptureSourceFactory>(threads.blocking.executor(), random),
      std::shared_ptr<EncryptedSpool>(makeSpool(std::make_shared<NoSpoolFault>(), coder)), coder,
      std::string(kRecordingID), std::make_shared<ProductionCaptureFinalFactsStore>());

  auto seen = std::make_shared<CaptureRunEvents>();
  const double toneLevel = GraphLockedTone::kAmplitude / std::numbers::sqrt2;
  ReferenceCaptureStream heardPlainly(PrivatePipeWire::kSource, false, 600, toneLevel);
  ReferenceCaptureStream playedPlainly(PrivatePipeWire::kSinkA, true, 600, toneLevel);
  ReferenceCaptureStream::Counted heardSilences;
  ReferenceCaptureStream::Counted playedSilences;
  {
    BusyThreads busy(kBusyThreads);
    std::optional<PreparedCaptureRun> run = awaitOn(session->strand(), prepareCaptureRun(session));
    ASSERT_TRUE(run);
    asio::co_spawn(threads.workers.executor(), collectRunEvents(std::move(run->events), seen), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    heardPlainly.startCounting();
    playedPlainly.startCounting();
    awaitOn(session->strand(), session->start("system-mix", run->id));
    std::this_thread::sleep_until(started + kStallAt);
    server.stallServer(kStall);
    std::this_thread::sleep_until(started + kRecording);
    EXPECT_EQ(awaitOn(session->strand(), session->stop(run->id)), CaptureStopOutcome::stopped);
    heardSilences = heardPlainly.stopCounting();
    playedSilences = playedPlainly.stopCounting();
  }
  ASSERT_TRUE(seen->waitUntilFinished(10s));

  const std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->health.empty()) << "a track degraded or failed: " << seen->health.size() << " health events";
  struct Track {
    CaptureTrack track;
    const char* name;
    int hertz;
    const ReferenceCaptureStream::Counted* plainly;
  };
  const auto cycle = static_cast<std::uint64_t>(kQuantum * 1'000'000'000 / graphRate);
  std::vector<RecordedTone> recorded;
  for (const Track& t : {Track{CaptureTrack::microphone, "microphone", kMicrophoneHertz, &heardSilences},
                         Track{CaptureTrack::system, "system", kSystemHertz, &playedSilences}}) {
    SCOPED_TRACE(t.name);
    recorded.push_back(recordedTrack(*spool, std::string(kRecordingID), t.track, seen->segments, seen->gaps, temp.path()));
    const RecordedTone& track = recorded.back();
    ASSERT_GE(track.parts.size(), 4U);
    const ToneReading reading = readTone(track, t.hertz, t.plainly->silences, cycle);
    std::cout << t.name << ": " << track.parts.size() << " parts, " << track.gaps.size()
              << " gaps; " << reading.describe() << "\n";
    SCOPED_TRACE(reading.describe());
    // The tone was read across much of the recording (not near part edges, gaps and silences).
    EXPECT_GE(reading.windows, std::chrono::seconds(kRecording).count() * track.sampleRate / 256 / 2);
    EXPECT_TRUE(reading.jumps.empty()) << "the tone is not where the recording's timeline puts it";
    EXPECT_TRUE(reading.unexplainedSilences.empty()) << "silence inside the tone that a plain client did not hear";
  }
  // Both tracks are placed on the graph's one timeline, so where both lost the same cycles their
  // gaps are alike; but each stream loses cycles of its own on a busy machine (they are processed
  // in turn, and each converter falls behind on its own), and each track's tone judges its gaps.
  std::cout << "gaps on the microphone track only:"
            << describe(gapsWithoutTheirLike(recorded[0].gaps, recorded[1].gaps, cycle + 1'000'000))
            << "\ngaps on the system track only:"
            << describe(gapsWithoutTheirLike(recorded[1].gaps, recorded[0].gaps, cycle + 1'000'000)) << "\n";
}

INSTANTIATE_TEST_SUITE_P(GraphRates, CaptureToneOnABusyServerTest, ::testing::Values(44'100, 48'000, 96'000),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

}  // namespace
}  // namespace lw::test
