/*
 * Feeds synthetic packets, overflows and recoveries to the capture pipeline of one track, then
 * compares the events it answers and the parts left in the spool with expected lists. Events are
 * rendered as text, so a whole run reads as a few lines. Calls go through the fixture, which runs
 * them on the pipeline's strand and waits for the answer. The edge cases are tables of steps
 * played in order against one pipeline, so a step builds on the state left by those before it. The
 * audio coding is a fake and the spool's capacity is scripted, which puts failures at chosen
 * points.
 */
#include "capture/TrackCapturePipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "capture/CaptureGapMapping.h"
#include "capture/CaptureSpoolHarness.h"
#include "capture/FakeM4AAudioCoding.h"
#include "core/async/ActorCall.h"

namespace lw {
namespace {

using test::Events;
using test::tonePacket;

// One line per event, so that a whole answer reads as a list.
std::string render(const CapturePipelineEvent& event) {
  // There is no catch-all overload, so a new kind of event does not compile until it has a line of
  // its own here.
  struct Visitor {
    std::string operator()(const pipeline_event::SegmentClosed& closed) const {
      const ClosedAudioSegment& segment = closed.segment;
      std::string text = "part " + std::to_string(segment.descriptor.sequence) + ": " +
                         std::to_string(segment.descriptor.offsetMilliseconds) + "+" +
                         std::to_string(segment.descriptor.durationMilliseconds) + " ms, ";
      // Milliseconds are printed as start+duration but nanoseconds as start..end, so an expected
      // line has to be read with that in mind.
      if (const auto* available = std::get_if<part_timing::Available>(&segment.timing)) {
        return text + "epoch " + std::to_string(available->clockEpoch) + " " +
               std::to_string(available->startOffsetNanoseconds) + ".." +
               std::to_string(available->endOffsetNanoseconds) + " ns";
      }
      return text + "no timing";
    }
    // The nanosecond values are optional and print as a dash when absent, which keeps a missing
    // value apart from a zero.
    std::string operator()(const pipeline_event::Gap& gap) const {
      const CaptureGap& g = gap.gap;
      return "gap " + std::string(toString(g.reason)) + ": " + std::to_string(g.startOffsetMilliseconds) + "+" +
             std::to_string(g.durationMilliseconds) + " ms, " +
             (g.startOffsetNanoseconds ? std::to_string(*g.startOffsetNanoseconds) : "-") + "+" +
             (g.durationNanoseconds ? std::to_string(*g.durationNanoseconds) : "-") + " ns";
    }
    std::string operator()(const pipeline_event::TrackDegraded& degraded) const {
      return "degraded " + std::string(toString(degraded.reason));
    }
    std::string operator()(const pipeline_event::TrackFailed& failed) const {
      return "failed " + std::string(toString(failed.reason));
    }
  };
  return std::visit(Visitor{}, event);
}

// Thirty seconds at the source's 48,000 frames a second, or 1,440,000 frames. The encoded part has
// a third of that, as it is stored at 16 kHz.
constexpr std::int64_t kPartFrames = 30 * 48'000;

// The helpers are public because the steps of the edge cases call them from outside the class.
class TrackCapturePipelineTest : public test::CaptureSpoolHarness {
 public:
  TrackCapturePipelineTest() = default;

  Events ingest(CapturedAudioPacket packet) { return await(pipeline->strand(), pipeline->ingest(std::move(packet))); }
  Events finish(std::optional<CaptureGapReason> reason = std::nullopt) {
    return await(pipeline->strand(), pipeline->finish(reason));
  }
  // An overflow comes with a frame count and a format but no time of its own. The pipeline has to
  // place the gap by the packets around it.
  Events overflow(std::uint64_t frames, std::int64_t rate = 48'000) {
    return await(pipeline->strand(),
                 pipeline->recordOverflow(frames, AudioSampleFormat{rate, 1, PCMScalarType::float32,
                                                                    AudioPacketLayout::packedInterleaved}));
  }
  Events recover(TrackCapturePipelining::RecoveryBoundary boundary) {
    return await(pipeline->strand(), pipeline->beginRecovery(boundary));
  }
  bool unconfirmed() { return await(pipeline->strand(), pipeline->hasUnconfirmedSegment()); }
  // The spool counts itself full: the next commit is refused.
  void exhaustQuota() { capacity->usedBytes = SpoolPolicy{}.quotaBytes; }
  // The spool's look at the free space fails: `times` times, or until it is told to succeed.
  void failLookAtFreeSpace(std::optional<int> times) {
    if (times) {
      capacity->failures = *times;
    } else {
      capacity->failing = true;
    }
  }
  void lookAtFreeSpaceSucceeds() { capacity->failing = false; }

  // The encoder is built on the fake and the pipeline on the encoder, so these three members have
  // to stay in this order.
  std::shared_ptr<test::FakeM4AAudioCoding> fake = std::make_shared<test::FakeM4AAudioCoding>();
  std::shared_ptr<ProductionSpoolM4ASegmentEncoder> encoder = makeEncoder(fake);
  std::shared_ptr<TrackCapturePipeline> pipeline = makePipeline(encoder);
};

TEST_F(TrackCapturePipelineTest, CutsThirtySecondPartsOnTheHostClockAndStoresEach) {
  std::vector<std::string> lines;
  std::vector<ClosedAudioSegment> closed;
  // The `<=` sends 3,001 packets. The first 3,000 fill part 0, and the last one, starting at frame
  // 1,440,000, opens part 1 with 480 frames or 10 ms.
  for (std::int64_t at = 0; at <= kPartFrames; at += 480) {
    for (const CapturePipelineEvent& event : ingest(tonePacket(at, 480))) {
      lines.push_back(render(event));
      // std::get throws for any other kind of event, so a gap or a failure in the middle of an
      // unbroken tone ends the test.
      closed.push_back(std::get<pipeline_event::SegmentClosed>(event).segment);
    }
  }
  // Part 1 is still open here and closes with finish(). It is added to `lines` but not to
  // `closed`, which is why the sizes below differ.
  for (const CapturePipelineEvent& event : finish()) lines.push_back(render(event));

  EXPECT_EQ(lines, (std::vector<std::string>{"part 0: 0+30000 ms, epoch 0 0..30000000000 ns",
                                             "part 1: 30000+10 ms, epoch 0 30000000000..30010000000 ns"}));
  ASSERT_EQ(closed.size(), 1U);
  // The source's 48 kHz are encoded at 16 kHz with twice that bit rate.
  EXPECT_EQ(closed[0].codec.outputSampleRate, 16'000);
  EXPECT_EQ(closed[0].codec.bitrate, 32'000);
  // The counts are in encoded frames: 1,440,000 at 48 kHz become 480,000 at 16 kHz, both in the
  // descriptor and in the timing.
  EXPECT_EQ(closed[0].descriptor.frameCount, 480'000);
  EXPECT_EQ(std::get<part_timing::Available>(closed[0].timing).pcmFrameCount, 480'000);

  const SpoolManifest manifest = spool->loadManifest(test::kRecordingID);
  ASSERT_EQ(manifest.parts.size(), 2U);
  EXPECT_EQ(manifest.parts[0].offsetMilliseconds, 0);
  EXPECT_EQ(manifest.parts[0].durationMilliseconds, 30'000);
  EXPECT_EQ(manifest.parts[0].byteSize, closed[0].byteCount);
  EXPECT_EQ(manifest.parts[1].offsetMilliseconds, 30'000);
  // The 160 are the last packet's 480 source frames at 16 kHz.
  EXPECT_EQ(manifest.parts[1].timing, (SpoolPartTiming{SpoolPartTiming::Available{0, 30'000'000'000, 30'010'000'000, 160}}));
  EXPECT_FALSE(unconfirmed());
}

TEST_F(TrackCapturePipelineTest, SplitsAPacketAcrossAPartBoundary) {
  // One packet may be longer than a part. Its first 30 seconds close part 0 within this call, and
  // the remaining second waits for finish().
  const Events events = ingest(tonePacket(0, 31 * 48'000));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(render(events[0]), "part 0: 0+30000 ms, epoch 0 0..30000000000 ns");
  // The second fragment opened part 1 with the last second, at its own host time.
  EXPECT_EQ(std::vector<std::string>{render(finish()[0])},
            std::vector<std::string>{"part 1: 30000+1000 ms, epoch 0 30000000000..31000000000 ns"});
  EXPECT_EQ(storedSequences(), (std::vector<std::int64_t>{0, 1}));
}

// What one step of a row does to the pipeline or its spool.
struct PipelineStep {
  std::function<Events(TrackCapturePipelineTest&)> run;
};

// `events` gathers the answers of all steps in one list and does not say which step gave which
// line. `stored` holds the sequences in the spool at the end, and `unconfirmed` is true where a
// segment was left that the spool has not confirmed.
struct EdgeCase {
  const char* name;
  std::vector<PipelineStep> steps;
  std::vector<std::string> events;
  std::vector<std::int64_t> stored;
  bool unconfirmed = false;
};

// A sample time that does not continue the last packet ends the part. After frames 0 to 480, a
// packet at 960 leaves a gap of 480 frames, or 10 ms. A packet at 479 overlaps by one frame: the
// gap is 20,833 ns long and the next part starts at 9,979,166 ns, before the old one ended. A
// changed rate without a recovery fails the track, and the open part is left unconfirmed.
PipelineStep packet(std::int64_t sampleTime, std::int64_t frames, std::int64_t rate = 48'000,
            std::optional<std::uint64_t> hostTime = std::nullopt) {
  // Captures by copy, because the step runs long after this function has returned.
  return {[=](TrackCapturePipelineTest& t) { return t.ingest(tonePacket(sampleTime, frames, rate, hostTime)); }};
}
// tonePacket() supplies a host time when none is given, so it has to be removed afterwards. The
// part is still stored, but without timing.
PipelineStep packetWithoutHostTime(std::int64_t sampleTime, std::int64_t frames) {
  return {[=](TrackCapturePipelineTest& t) {
    CapturedAudioPacket p = tonePacket(sampleTime, frames);
    p.hostTime.reset();
    return t.ingest(std::move(p));
  }};
}
// Zero frames must not end the part: the packets before and after it join into one part of 20 ms.
PipelineStep emptyPacket(std::int64_t sampleTime) {
  return {[=](TrackCapturePipelineTest& t) { return t.ingest(tonePacket(sampleTime, 0)); }};
}
// The lost frames become a gap at 48 kHz: 480 frames are 10 ms, and 10 frames are 208,333 ns,
// which is 0 in whole milliseconds. Inside an open part the overflow closes that part first. After
// 4,800 frames, 48 lost ones give a gap at 100 ms and a new part at 101 ms.
PipelineStep overflow(std::uint64_t frames) {
  return {[=](TrackCapturePipelineTest& t) { return t.overflow(frames); }};
}
// The boundary says where the old source ended: the host time of its last packet plus that
// packet's frames, here kAnchor plus 10 ms. A new source at 50 ms is bridged by a gap of 40 ms and
// continues the timeline in clock epoch 1, although its sample times start again at 0. One at 5 ms
// would start before the old end, so the track fails.
PipelineStep recovery(CaptureGapReason reason, std::uint64_t previousHostTime, std::uint32_t previousFrames) {
  return {[=](TrackCapturePipelineTest& t) {
    return t.recover({reason, previousHostTime, previousFrames, test::kNanosecondTimebase});
  }};
}
// With a reason the last part is still stored and the track is reported degraded; a second
// finish() adds no event. During a recovery that has had no packet yet, finish() fails the track
// with the recovery's reason.
PipelineStep finish(std::optional<CaptureGapReason> reason = std::nullopt) {
  return {[=](TrackCapturePipelineTest& t) { return t.finish(reason); }};
}
// A single failure is made up for by a retry and leaves no trace in the events. A lasting one
// costs the part: its 30 seconds become a gap, the track is degraded, and the next part takes
// sequence 0, so the stored sequences have no hole.
PipelineStep failLookAtFreeSpace(std::optional<int> times = std::nullopt) {
  return {[=](TrackCapturePipelineTest& t) {
    t.failLookAtFreeSpace(times);
    return Events{};
  }};
}
PipelineStep lookAtFreeSpaceSucceeds() {
  return {[](TrackCapturePipelineTest& t) {
    t.lookAtFreeSpaceSucceeds();
    return Events{};
  }};
}
// Unlike a failed look at the free space, a full quota fails the track. Parts stored before stay
// in the spool, and the refused one counts as unconfirmed.
PipelineStep exhaustQuota() {
  return {[](TrackCapturePipelineTest& t) {
    t.exhaustQuota();
    return Events{};
  }};
}

class TrackCapturePipelineEdgeTest : public TrackCapturePipelineTest,
                                     public ::testing::WithParamInterface<EdgeCase> {};

// Plays the steps on one pipeline and compares at the end, so a missing or additional event in an
// early step shows up in the whole list.
TEST_P(TrackCapturePipelineEdgeTest, AnswersAndStores) {
  std::vector<std::string> lines;
  for (const PipelineStep& step : GetParam().steps) {
    for (const CapturePipelineEvent& event : step.run(*this)) {
      lines.push_back(render(event));
      // Every gap can be closed into the manifest as it is.
      if (const auto* gap = std::get_if<pipeline_event::Gap>(&event)) {
        EXPECT_TRUE(toSpoolGap(gap->gap).isValid()) << render(event);
      }
    }
  }
  EXPECT_EQ(lines, GetParam().events);
  EXPECT_EQ(storedSequences(), GetParam().stored);
  EXPECT_EQ(unconfirmed(), GetParam().unconfirmed);
}

// The cases write host times as distances from this one, and those distances come back as
// positions on the timeline: kAnchor + 50'000'000 gives a part that starts at 50000000 ns.
constexpr std::uint64_t kAnchor = test::kAnchorHostTime;

// The last argument turns a case's name into part of the test's name, so names have to be unique
// and made of letters, digits or underscores. The expected lines follow render() to the letter, so
// a change of wording there has to be made here as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackCapturePipelineEdgeTest,
    ::testing::Values(
        EdgeCase{"OverflowBeforeTheFirstPacketTakesItsPlaceOnTheTimeline",
                 {overflow(480), packet(0, 480, 48'000, kAnchor + 10'000'000), packet(480, 480, 48'000, kAnchor + 20'000'000), finish()},
                 {"gap writer_overflow: 0+10 ms, 0+10000000 ns", "part 0: 10+20 ms, epoch 0 10000000..30000000 ns"},
                 {0}},
        EdgeCase{"OverflowInsideAPartClosesItWhereTheDropsHappened",
                 {packet(0, 4'800), overflow(48), packet(4'848, 480), finish()},
                 {"part 0: 0+100 ms, epoch 0 0..100000000 ns", "gap writer_overflow: 100+1 ms, 100000000+1000000 ns",
                  "part 1: 101+10 ms, epoch 0 101000000..111000000 ns"},
                 {0, 1}},
        EdgeCase{"OverflowShorterThanAMillisecondKeepsItsNanoseconds",
                 {overflow(10), packet(0, 480, 48'000, kAnchor + 208'333), finish()},
                 {"gap writer_overflow: 0+0 ms, 0+208333 ns", "part 0: 0+10 ms, epoch 0 208333..10208333 ns"},
                 {0}},
        EdgeCase{"DiscontinuityEndsThePartAndRecordsTheMissingFrames",
                 {packet(0, 480), packet(960, 480), finish()},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "gap source_unavailable: 10+10 ms, 10000000+10000000 ns",
                  "part 1: 20+10 ms, epoch 0 20000000..30000000 ns"},
                 {0, 1}},
        EdgeCase{"OverlapEndsThePartWithAGapAndTheTrackGoesOn",
                 {packet(0, 480), packet(479, 480), packet(959, 480), finish()},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "gap unknown: 10+0 ms, 10000000+20833 ns",
                  "part 1: 10+20 ms, epoch 0 9979166..29979166 ns"},
                 {0, 1}},
        EdgeCase{"EmptyPacketIsSkipped",
                 {packet(0, 480), emptyPacket(480), packet(480, 480), finish()},
                 {"part 0: 0+20 ms, epoch 0 0..20000000 ns"},
                 {0}},
        EdgeCase{"PacketWithoutHostTimeClosesItsPartWithoutTiming",
                 {packetWithoutHostTime(0, 480), finish()},
                 {"part 0: 0+10 ms, no timing"},
                 {0}},
        EdgeCase{"RecoveryAtAnotherRateIsBridgedByAGapOnTheHostClock",
                 {packet(0, 480), recovery(CaptureGapReason::routeChanged, kAnchor, 480),
                  packet(0, 441, 44'100, kAnchor + 50'000'000), finish()},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "gap route_changed: 10+40 ms, 10000000+40000000 ns",
                  "degraded route_changed", "part 1: 50+10 ms, epoch 1 50000000..60000000 ns"},
                 {0, 1}},
        EdgeCase{"RecoveryWhoseNewSourceStartsBeforeTheOldOneEndedFails",
                 {packet(0, 480), recovery(CaptureGapReason::routeChanged, kAnchor, 480),
                  packet(0, 480, 48'000, kAnchor + 5'000'000)},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "failed route_changed"},
                 {0}},
        EdgeCase{"FinishDuringRecoveryFailsWithItsReason",
                 {packet(0, 480), recovery(CaptureGapReason::permissionRevoked, kAnchor, 480), finish()},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "failed permission_revoked"},
                 {0}},
        EdgeCase{"FormatChangeWithoutRecoveryFailsTheTrack",
                 {packet(0, 480), packet(480, 441, 44'100), finish()},
                 {"failed unknown"},
                 {},
                 true},
        EdgeCase{"SpoolRefusalFailsTheTrackAndKeepsTheStoredParts",
                 {packet(0, kPartFrames), exhaustQuota(), packet(kPartFrames, 480), finish()},
                 {"part 0: 0+30000 ms, epoch 0 0..30000000000 ns", "failed writer_overflow"},
                 {0},
                 true},
        EdgeCase{"ACommitRefusedOnceIsRetriedAndTheTrackKeepsEveryPart",
                 {failLookAtFreeSpace(1), packet(0, kPartFrames), packet(kPartFrames, 480), finish()},
                 {"part 0: 0+30000 ms, epoch 0 0..30000000000 ns",
                  "part 1: 30000+10 ms, epoch 0 30000000000..30010000000 ns"},
                 {0, 1}},
        EdgeCase{"APartThatCannotBeCommittedBecomesAGapAndTheNextTakesItsPlace",
                 {failLookAtFreeSpace(), packet(0, kPartFrames), lookAtFreeSpaceSucceeds(), packet(kPartFrames, kPartFrames),
                  packet(2 * kPartFrames, 480), finish()},
                 {"gap writer_overflow: 0+30000 ms, 0+30000000000 ns", "degraded writer_overflow",
                  "part 0: 30000+30000 ms, epoch 0 30000000000..60000000000 ns",
                  "part 1: 60000+10 ms, epoch 0 60000000000..60010000000 ns"},
                 {0, 1}},
        EdgeCase{"FinishWithAReasonReportsTheTrackDegraded",
                 {packet(0, 480), finish(CaptureGapReason::permissionRevoked), finish()},
                 {"part 0: 0+10 ms, epoch 0 0..10000000 ns", "degraded permission_revoked"},
                 {0}}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw
