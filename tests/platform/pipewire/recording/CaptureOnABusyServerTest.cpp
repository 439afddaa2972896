// Three minutes of both tracks on a private PipeWire server as a user's desktop runs it: the graph
// at another rate than the streams, its quantum changed half-way, six threads busy beside, and a
// server that stalls once. Every packet goes through the production capturers, pipelines, FFmpeg
// encoder and encrypted spool. Plain PipeWire clients capture the same two sources beside it:
// what the loaded machine keeps from them is what any client loses here, and the recording may
// lose no more than that.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/ProductionCaptureSession.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "support/BusyThreads.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/pipewire/CaptureSessionOnPipeWire.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "support/pipewire/ReferenceCaptureStream.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRecording = 180s;
constexpr auto kQuantumChangeAt = 60s;
// Quanta the private server's timer-driven graph keeps in this machine: at 512 frames and below
// even pw-record loses cycles here (a tenth of them at 96 kHz), which capture rightly records as
// gaps.
constexpr std::int64_t kFirstQuantum = 1'024;
constexpr std::int64_t kSecondQuantum = 2'048;
constexpr auto kStallAt = 110s;
constexpr auto kStall = 2s;
constexpr int kBusyThreads = 6;

class CaptureOnABusyServerTest : public SpoolStoreTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(CaptureOnABusyServerTest, BothTracksStayHealthyAndEveryPartHoldsWhatItsTimeSays) {
  const std::int64_t graphRate = GetParam();
  PrivatePipeWire server;
  server.setClockSetting("clock.force-rate", graphRate);
  server.setClockSetting("clock.force-quantum", kFirstQuantum);
  const auto seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kRecording).count());
  server.playToneIntoDefaultSink(440, seconds + 20);
  server.feedToneIntoSource(880, seconds + 20);
  spool->createRecording(openManifest());

  // As the application runs capture: the drain timer, pipelines and encoders on one thread.
  CaptureSessionThreads threads(1);
  SeededRandomSource random(5);
  auto facts = std::make_shared<ProductionCaptureFinalFactsStore>();
  auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  const std::shared_ptr<ProductionCaptureSession> session = makeCaptureSessionOnPipeWire(
      threads, std::make_shared<SystemCaptureSourceFactory>(threads.blocking.executor(), random),
      std::shared_ptr<EncryptedSpool>(makeSpool(std::make_shared<NoSpoolFault>(), coder)), coder,
      std::string(kRecordingID), facts);

  auto seen = std::make_shared<CaptureRunEvents>();
  // How long both tracks captured for sure, and how long before that the first may have begun.
  std::chrono::milliseconds captured{0};
  std::chrono::milliseconds starting{0};
  // When each track's timeline may have begun: between these two moments.
  SteadyClock::time_point started;
  SteadyClock::time_point capturing;
  // What plain clients beside the recording lost, two on each source: how much a client loses on
  // this machine varies by chance, and four say more than one.
  std::vector<std::pair<CaptureTrack, ReferenceCaptureStream::Counted>> reference;
  {
    std::vector<std::pair<CaptureTrack, std::unique_ptr<ReferenceCaptureStream>>> plainClients;
    for (int i = 0; i < 2; ++i) {
      plainClients.emplace_back(CaptureTrack::microphone,
                                std::make_unique<ReferenceCaptureStream>(PrivatePipeWire::kSource, false));
      plainClients.emplace_back(CaptureTrack::system,
                                std::make_unique<ReferenceCaptureStream>(PrivatePipeWire::kSinkA, true));
    }
    BusyThreads busy(kBusyThreads);
    std::optional<PreparedCaptureRun> run = awaitOn(session->strand(), prepareCaptureRun(session));
    ASSERT_TRUE(run);
    const CaptureRunID id = run->id;
    asio::co_spawn(threads.workers.executor(), collectRunEvents(std::move(run->events), seen), asio::detached);
    started = SteadyClock::now();
    for (auto& [source, client] : plainClients) client->startCounting();
    awaitOn(session->strand(), session->start("system-mix", id));
    // Audio flows from here; the recording's parts and gaps must account for every moment of it.
    capturing = SteadyClock::now();

    std::this_thread::sleep_until(started + kQuantumChangeAt);
    server.setClockSetting("clock.force-quantum", kSecondQuantum);
    std::this_thread::sleep_until(started + kStallAt);
    server.stallServer(kStall);
    std::this_thread::sleep_until(started + kRecording);
    for (auto& [source, client] : plainClients) reference.emplace_back(source, client->stopCounting());
    captured = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - capturing);
    starting = std::chrono::duration_cast<std::chrono::milliseconds>(capturing - started);
    EXPECT_EQ(awaitOn(session->strand(), session->stop(id)), CaptureStopOutcome::stopped);
  }
  ASSERT_TRUE(seen->waitUntilFinished(10s));

  const std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->health.empty()) << "a track degraded or failed: " << seen->health.size() << " health events";
  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  ASSERT_TRUE(closeFacts);
  EXPECT_TRUE(closeFacts->partialTracks.empty());

  for (const CaptureTrack track : {CaptureTrack::microphone, CaptureTrack::system}) {
    SCOPED_TRACE(track == CaptureTrack::microphone ? "microphone" : "system");
    // Gaps where the test disturbs the server, no longer than the disturbance: its stall, of which
    // the driver makes up what it can by running its cycles back to back once it resumes, and the
    // quantum change, which on a loaded machine can keep a stream that converts the rate out of
    // the graph for up to a second. Anywhere else the loaded machine holds back every client now
    // and then, the plain ones beside this recording too, each at its own moments: the recording
    // may lose what they lose, no gap longer than the longest stretch one of them lost plus one
    // cycle, and no more in all than twice what one of them lost on average plus four cycles (at
    // a few losses in three minutes, two clients differ that much by chance). Each gap is sized by
    // what went missing.
    struct Disturbance {
      std::int64_t atMilliseconds;
      std::int64_t allowedMilliseconds;
      std::int64_t gapMilliseconds = 0;
    };
    std::vector<Disturbance> disturbances{{std::chrono::milliseconds(kQuantumChangeAt).count(), 2'000},
                                          {std::chrono::milliseconds(kStallAt).count(),
                                           std::chrono::milliseconds(kStall).count() + 500}};
    // The track's timeline starts when its first audio arrives, a moment after the run.
    const auto disturbanceAt = [&](std::int64_t offsetMilliseconds) {
      return std::find_if(disturbances.begin(), disturbances.end(), [&](const Disturbance& d) {
        return offsetMilliseconds >= d.atMilliseconds - 5'000 && offsetMilliseconds <= d.atMilliseconds + 5'000;
      });
    };
    std::string serverListed;
    std::chrono::nanoseconds serverLoss{0};
    std::chrono::nanoseconds longestServerLoss{0};
    std::chrono::nanoseconds cycle{0};
    for (const auto& [source, counted] : reference) {
      cycle = std::max(cycle, counted.largestCycle);
      serverListed += source == CaptureTrack::microphone ? " [microphone]" : " [system]";
      for (const ReferenceCaptureStream::Loss& loss : counted.losses) {
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point(loss.at) - started).count();
        if (disturbanceAt(at) != disturbances.end()) continue;
        longestServerLoss = std::max(longestServerLoss, loss.length);
        serverLoss += loss.length;
        serverListed += " @" + std::to_string(at) + "+" +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(loss.length).count()) +
                        "ms";
      }
    }
    const std::chrono::nanoseconds averageServerLoss = serverLoss / static_cast<std::int64_t>(reference.size());

    std::string listed;
    std::int64_t gapMilliseconds = 0;
    for (const CaptureGap& gap : seen->gaps) {
      if (gap.track != track) continue;
      listed += " " + std::string(toString(gap.reason)) + "@" + std::to_string(gap.startOffsetMilliseconds) + "+" +
                std::to_string(gap.durationMilliseconds) + "ms";
      gapMilliseconds += gap.durationMilliseconds;
    }
    SCOPED_TRACE(std::string("gaps:") + listed + "; the plain clients' losses away from the disturbances:" +
                 serverListed);
    std::chrono::nanoseconds lost{0};
    for (const CaptureGap& gap : seen->gaps) {
      if (gap.track != track) continue;
      EXPECT_TRUE(gap.reason == CaptureGapReason::sourceUnavailable || gap.reason == CaptureGapReason::writerOverflow)
          << "a gap of another kind";
      const auto near = disturbanceAt(gap.startOffsetMilliseconds);
      if (near != disturbances.end()) {
        near->gapMilliseconds += gap.durationMilliseconds;
        continue;
      }
      const std::chrono::nanoseconds length = gap.durationNanoseconds
                                                  ? std::chrono::nanoseconds(*gap.durationNanoseconds)
                                                  : std::chrono::milliseconds(gap.durationMilliseconds);
      lost += length;
      EXPECT_LE(length, longestServerLoss + cycle)
          << "a gap longer than any the plain clients had, at " << gap.startOffsetMilliseconds << " ms";
    }
    EXPECT_LE(lost, 2 * averageServerLoss + 4 * cycle) << "the recording lost more than the plain clients beside it";
    for (const Disturbance& d : disturbances) EXPECT_LE(d.gapMilliseconds, d.allowedMilliseconds);
    const char* name = track == CaptureTrack::microphone ? "microphone" : "system";
    std::cout << name << " gaps:" << listed << "\n  the plain clients' losses away from the disturbances:" << serverListed
              << "\n";

    std::map<std::int64_t, ClosedAudioSegment> parts;
    for (const ClosedAudioSegment& segment : seen->segments) {
      if (segment.descriptor.track == track) parts.emplace(segment.descriptor.sequence, segment);
    }
    ASSERT_GE(parts.size(), 6U);
    EXPECT_EQ(parts.rbegin()->first + 1, static_cast<std::int64_t>(parts.size())) << "a part is missing";
    std::int64_t covered = gapMilliseconds;
    for (const auto& [sequence, part] : parts) {
      SCOPED_TRACE("part " + std::to_string(sequence));
      const CaptureSegment& descriptor = part.descriptor;
      // Counted at the rate the part is encoded at.
      const std::int64_t rate = part.codec.outputSampleRate;
      ASSERT_GT(rate, 0);
      const std::int64_t milliseconds = descriptor.frameCount * 1'000 / rate;
      covered += milliseconds;
      // Each part holds what its duration says, and its host-clock span agrees to the millisecond.
      EXPECT_NEAR(static_cast<double>(descriptor.durationMilliseconds), static_cast<double>(milliseconds), 1.0);
      EXPECT_LE(descriptor.durationMilliseconds, 30'000);
      const auto* timing = std::get_if<part_timing::Available>(&part.timing);
      ASSERT_NE(timing, nullptr) << "the part lost its timing";
      EXPECT_NEAR(static_cast<double>(timing->endOffsetNanoseconds - timing->startOffsetNanoseconds) / 1e6,
                  static_cast<double>(milliseconds), 1.0);
    }
    // Parts and gaps together cover the recording: no audio counted twice or lost without a gap.
    EXPECT_GE(covered, captured.count() - 500);
    EXPECT_LE(covered, captured.count() + starting.count() + 500);
    // The parts the track stored are the parts it reported.
    std::int64_t stored = 0;
    for (const SpoolPart& part : spool->loadManifest(kRecordingID).parts) {
      if (part.track == (track == CaptureTrack::microphone ? SpoolTrack::microphone : SpoolTrack::system)) ++stored;
    }
    EXPECT_EQ(stored, static_cast<std::int64_t>(parts.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(GraphRates, CaptureOnABusyServerTest, ::testing::Values(44'100, 48'000, 96'000),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

}  // namespace
}  // namespace lw::test
