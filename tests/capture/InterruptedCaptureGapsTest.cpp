// A recording with capture gaps, its run killed mid-part: the launch after it closes the
// recording with every gap the run reported, because each gap reached the manifest before the
// part after it began.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "capture/CaptureGapMapping.h"
#include "capture/CaptureSpoolHarness.h"
#include "capture/FakeM4AAudioCoding.h"
#include "core/Text.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

// The run's script: packets of a 48 kHz tone, holes between them, and frames the queue dropped.
struct ScriptedPacket {
  std::int64_t sampleTime = 0;
  std::int64_t frames = 0;
};
struct ScriptedOverflow {
  std::uint64_t frames = 0;
};
using ScriptedStep = std::variant<ScriptedPacket, ScriptedOverflow>;

constexpr std::int64_t kScriptedPacketFrames = 4'800;  // 100 ms

std::vector<ScriptedStep> scriptWithGaps() {
  std::vector<ScriptedStep> steps;
  std::int64_t sampleTime = 0;
  const auto oneSecond = [&] {
    for (int packet = 0; packet < 10; ++packet, sampleTime += kScriptedPacketFrames) {
      steps.push_back(ScriptedPacket{sampleTime, kScriptedPacketFrames});
    }
  };
  oneSecond();                     // steps 0-9: part 0
  sampleTime += kScriptedPacketFrames;     // the source lost 100 ms: step 10 ends part 0 and opens part 1
  oneSecond();                     // steps 10-19
  steps.push_back(ScriptedOverflow{2'400});  // step 20: 50 ms dropped, part 1 ends
  sampleTime += 2'400;
  oneSecond();                     // steps 21-30: step 21 opens part 2
  sampleTime += 7'200;             // 150 ms lost: step 31 ends part 2 and opens part 3
  oneSecond();                     // steps 31-40
  return steps;
}

// Finds nothing in a leftover, as a decoder finds nothing in a file whose index was never written.
class NoLeftoverDecodes final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return std::nullopt; }
};

std::string describeStoredGap(const SpoolGap& gap) {
  return std::string(toString(gap.track)) + " " + std::to_string(gap.startOffsetNanoseconds.value_or(0)) + "+" +
         std::to_string(gap.durationNanoseconds.value_or(0)) + " " + gap.reason;
}

class InterruptedCaptureGapsTest : public CaptureSpoolHarness {
 protected:
  // Runs the script's first `steps` steps in a child killed right after them, as a crash kills a
  // recording run; answers the gaps the run reported, each written down as it came.
  std::vector<std::string> recordKilledAfter(const std::string& id, std::size_t steps) {
    spool->createRecording(openManifest(id));
    const fs::path reported = temp.path() / (id + ".gaps");
    const std::vector<ScriptedStep> script = scriptWithGaps();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      try {
        auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
            CaptureTrack::microphone, ProductionRecordingContext{id}, captureSpool, kDefaultCaptureFormat,
            makeStrand(context.get_executor()), context.get_executor(),
            ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(),
                                                                   std::make_shared<FakeM4AAudioCoding>()));
        const std::shared_ptr<TrackCapturePipeline> pipeline = makePipeline(encoder);
        std::ofstream log(reported);
        for (std::size_t step = 0; step < steps; ++step) {
          Events events;
          if (const auto* packet = std::get_if<ScriptedPacket>(&script[step])) {
            events = await(pipeline->strand(), pipeline->ingest(tonePacket(packet->sampleTime, packet->frames)));
          } else {
            events = await(pipeline->strand(),
                           pipeline->recordOverflow(std::get<ScriptedOverflow>(script[step]).frames, kDefaultCaptureFormat));
          }
          for (const CapturePipelineEvent& event : events) {
            if (const auto* gap = std::get_if<pipeline_event::Gap>(&event)) {
              log << describeStoredGap(toSpoolGap(gap->gap)) << std::endl;
            } else if (std::holds_alternative<pipeline_event::TrackFailed>(event)) {
              ::_exit(3);
            }
          }
        }
      } catch (...) {
        ::_exit(2);
      }
      ::raise(SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended on its own: " << status;
    std::vector<std::string> gaps;
    std::ifstream log(reported);
    for (std::string line; std::getline(log, line);) gaps.push_back(line);
    return gaps;
  }

  // The next launch: a process of its own closes what the run left open.
  SpoolManifest launch(const std::string& id) {
    SpoolLockRegistry nextLaunch;
    auto random = std::make_shared<SystemRandomness>();
    EncryptedSpool launched(root(), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
                            capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, nextLaunch);
    NoLeftoverDecodes reader;
    for (const InterruptedRecordingClose& closed :
         launched.closeInterruptedRecordings(reader, *text::parseRfc3339("2026-03-02T00:00:00Z"))) {
      EXPECT_FALSE(closed.failure) << closed.recordingID << ": " << *closed.failure;
    }
    launched.finishInterruptedParts();
    return launched.loadManifest(id);
  }
};

TEST_F(InterruptedCaptureGapsTest, EveryGapBeforeTheCrashIsInTheClosedManifest) {
  struct Case {
    std::size_t steps;
    std::size_t captureGaps;
  };
  const Case cases[] = {
      {5, 0},   // inside the first part
      {11, 1},  // just after the first hole, its part begun
      {22, 2},  // the part after the dropped frames begun
      {33, 3},  // after the last hole
      {41, 3},  // at the end of the script, mid-part
  };
  for (const Case& entry : cases) {
    const std::string id = "rec-gaps-" + std::to_string(entry.steps);
    SCOPED_TRACE(id);
    const std::vector<std::string> reported = recordKilledAfter(id, entry.steps);
    ASSERT_EQ(reported.size(), entry.captureGaps);

    const SpoolManifest manifest = launch(id);
    EXPECT_TRUE(manifest.endedAt);
    EXPECT_FALSE(fs::exists(folder(id) / spool_layout::kInProgressMarker));
    std::vector<std::string> stored;
    for (const SpoolGap& gap : manifest.gaps) stored.push_back(describeStoredGap(gap));
    for (const std::string& gap : reported) EXPECT_THAT(stored, ::testing::Contains(gap));
    // Besides them, only what the crash itself lost.
    EXPECT_EQ(stored.size(), reported.size() + 1);
    EXPECT_TRUE(std::all_of(manifest.gaps.begin(), manifest.gaps.end(), [](const SpoolGap& gap) { return gap.isValid(); }));
  }
}

}  // namespace
}  // namespace lw::test
