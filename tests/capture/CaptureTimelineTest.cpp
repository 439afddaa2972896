/*
 * Checks a capture track's timeline against worked numbers: the conversions between frames,
 * milliseconds and host ticks, the cutting of frames into parts, and the sorting of packets by
 * sample time. A timeline holds one running position, which both frames and gaps move forward,
 * while the count of frames in the open part grows by frames alone. Classifying a packet compares
 * its sample time with an origin plus that position, so callers classify first and advance
 * afterwards. Values are compared exactly, because the rounding direction and the overflow limits
 * are part of the contract.
 */
#include "capture/CaptureTimeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "capture/CaptureTiming.h"

namespace lw {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The part length and the other fields keep their defaults. A rate of 0 is accepted here, so the
// error cases can build such a timeline and see the later conversion throw.
CaptureTimeline timelineAt(std::int64_t rate) {
  CaptureTimeline timeline(CaptureTrack::microphone);
  timeline.format.sampleRate = rate;
  return timeline;
}

// The integer arithmetic that places every frame, part and host time of a track.
TEST(CaptureTimelineArithmetic, FramesMillisecondsAndHostTime) {
  // Positions convert as position × 1,000 / rate, rounded down: frame 44,099 at 44,100 Hz is
  // 999.98 ms and must give 999.
  struct FrameCase {
    std::int64_t rate;
    std::int64_t position;
    std::int64_t milliseconds;
  };
  for (const FrameCase& c : {
           FrameCase{48'000, 0, 0},
           FrameCase{48'000, 1, 0},
           FrameCase{48'000, 47, 0},
           FrameCase{48'000, 48, 1},
           FrameCase{48'000, 30 * 48'000, 30'000},
           FrameCase{16'000, 15, 0},
           FrameCase{16'000, 16, 1},
           FrameCase{44'100, 44'099, 999},
           FrameCase{44'100, 44'100, 1'000},
           FrameCase{8'000, 7, 0},
           // Ten days at 384 kHz still fits the product.
           FrameCase{384'000, 384'000LL * 864'000, 864'000'000},
       }) {
    EXPECT_EQ(timelineAt(c.rate).milliseconds(c.position), c.milliseconds) << c.rate << " Hz, frame " << c.position;
  }

  // The part length rounds up where positions round down, so a part never lasts less than the
  // milliseconds asked for.
  struct PartCase {
    std::int64_t rate;
    std::int64_t segmentMilliseconds;
    std::int64_t partFrames;
  };
  for (const PartCase& c : {
           PartCase{48'000, 30'000, 30 * 48'000},
           PartCase{16'000, 30'000, 30 * 16'000},
           PartCase{44'100, 30'000, 30 * 44'100},
           PartCase{44'100, 1, 45},  // 44.1 frames round up
           PartCase{8'000, 1, 8},
       }) {
    CaptureTimeline timeline = timelineAt(c.rate);
    timeline.segmentDurationMilliseconds = c.segmentMilliseconds;
    EXPECT_EQ(timeline.partFrames(), c.partFrames) << c.rate << " Hz, " << c.segmentMilliseconds << " ms";
  }

  // Ticks since the anchor are multiplied by numerator / denominator and floored: 103 - 100 = 3
  // ticks at 125/3 are 125 ns. A host time before the anchor, a zero on either side of the
  // timebase, or an overflow gives no value instead of a wrapped one.
  struct HostCase {
    std::uint64_t hostTime;
    std::uint64_t anchor;
    CaptureTiming::Timebase timebase;
    std::optional<std::uint64_t> nanoseconds;
  };
  // The large rows need the ticks divided before they are multiplied: quotient × numerator, plus
  // remainder × numerator / denominator. In the last row the quotient is 0 and the remainder is
  // the whole tick count, so its product with the numerator passes 64 bits and the answer is
  // empty.
  for (const HostCase& c : {
           HostCase{103, 100, {125, 3}, 125},
           HostCase{101, 100, {125, 3}, 41},  // floor(125 / 3)
           HostCase{100, 100, {125, 3}, 0},
           HostCase{99, 100, {125, 3}, std::nullopt},  // before the anchor
           HostCase{1'000, 0, {1, 1}, 1'000},
           HostCase{1'000, 0, {0, 1}, std::nullopt},
           HostCase{1'000, 0, {1, 0}, std::nullopt},
           // d × 125 overflows 64 bits but the result fits: 10^17 × 125 + floor(125 / 3).
           HostCase{300'000'000'000'000'001, 0, {125, 3}, 12'500'000'000'000'000'041ULL},
           HostCase{kMaxU64, 0, {1, 1}, kMaxU64},
           HostCase{kMaxU64, 0, {3, 1'000'000'007}, (kMaxU64 / 1'000'000'007) * 3 + (kMaxU64 % 1'000'000'007) * 3 / 1'000'000'007},
           HostCase{kMaxU64, 0, {125, 3}, std::nullopt},  // the result itself does not fit
           // The remainder's product overflows even though the quotient's does not.
           HostCase{kMaxU64 - 1, 0, {kMaxU64 / 2, kMaxU64}, std::nullopt},
       }) {
    EXPECT_EQ(CaptureTiming::elapsedNanoseconds(c.hostTime, c.anchor, c.timebase), c.nanoseconds)
        << c.hostTime << " - " << c.anchor << " at " << c.timebase.numerator << "/" << c.timebase.denominator;
  }

  // Drift is microphone minus system, in signed nanoseconds: (24,000 - 24) × 125 / 3 = 999,000. A
  // missing host time and a host time of 0 both mean there is nothing to compare. The rows around
  // kMaxI64 reach both ends of the signed range.
  struct DriftCase {
    std::optional<std::uint64_t> microphone;
    std::optional<std::uint64_t> system;
    CaptureTiming::Timebase timebase;
    std::optional<std::int64_t> drift;
  };
  for (const DriftCase& c : {
           DriftCase{2'000'000, 1'000'000, {1, 1}, 1'000'000},
           DriftCase{1'000'000, 2'000'000, {1, 1}, -1'000'000},
           DriftCase{24'000, 0 + 24, {125, 3}, 999'000},
           DriftCase{std::nullopt, 1, {1, 1}, std::nullopt},
           DriftCase{1, std::nullopt, {1, 1}, std::nullopt},
           DriftCase{0, 1, {1, 1}, std::nullopt},
           DriftCase{1, 0, {1, 1}, std::nullopt},
           DriftCase{1, 1, {0, 1}, std::nullopt},
           DriftCase{kMaxU64, 1, {1, 1}, std::nullopt},  // does not fit a signed difference
           DriftCase{static_cast<std::uint64_t>(kMaxI64) + 1, 1, {1, 1}, kMaxI64},
           DriftCase{1, static_cast<std::uint64_t>(kMaxI64) + 2, {1, 1}, std::numeric_limits<std::int64_t>::min()},
           DriftCase{kMaxU64, 1, {125, 3}, std::nullopt},  // conversion overflows
       }) {
    EXPECT_EQ(CaptureTiming::driftNanoseconds(c.microphone, c.system, c.timebase), c.drift);
  }
}

TEST(CaptureTimelineArithmetic, ImpossibleValuesAreProgrammingErrors) {
  EXPECT_THROW(timelineAt(0).milliseconds(1), std::logic_error);
  EXPECT_THROW(timelineAt(0).partFrames(), std::logic_error);
  // Dividing by 10 leaves too little room for the multiplication by 1,000, so the product would
  // overflow.
  EXPECT_THROW(timelineAt(48'000).milliseconds(kMaxI64 / 10), std::logic_error);
  CaptureTimeline timeline = timelineAt(48'000);
  // Ten frames of room are left, so advancing by 11 is the first count that overflows. The copy
  // below shows that the check comes before any field is written.
  timeline.captureFramePosition = kMaxI64 - 10;
  CaptureTimeline before = timeline;
  EXPECT_THROW(timeline.advanceByFrames(11), std::logic_error);
  EXPECT_EQ(timeline, before) << "a refused advance changes nothing";
  EXPECT_THROW(timeline.advanceByFrames(0), std::logic_error);
  EXPECT_THROW(timeline.advanceByGap(0, CaptureGapReason::unknown), std::logic_error);
}

TEST(CaptureTimelineTest, AdvancingCutsPartsAtTheirLength) {
  CaptureTimeline timeline(CaptureTrack::system);
  // 31 seconds at the default 48 kHz and 30-second parts: one run fills part 0, and the last
  // second starts part 1. The final flag of a run is true when that run completes its part.
  std::vector<CaptureSegment> runs = timeline.advanceByFrames(31 * 48'000);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (CaptureSegment{CaptureTrack::system, 0, 0, 30'000, 30 * 48'000, true}));
  EXPECT_EQ(runs[1], (CaptureSegment{CaptureTrack::system, 1, 30'000, 1'000, 48'000, false}));
  // The next sequence is that of the part still open; it moves on when the part closes, not when
  // it starts.
  EXPECT_EQ(timeline.nextPartSequence, 1);
  EXPECT_EQ(timeline.framesInOpenPart, 48'000);

  // A long packet closes several parts at once; one that ends on the boundary closes exactly.
  runs = timeline.advanceByFrames(29 * 48'000 + 60 * 48'000);
  // The 89 seconds split into 29 that complete part 1 and two full parts. They end exactly at 120
  // seconds, so no empty run follows.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (CaptureSegment{CaptureTrack::system, 1, 31'000, 29'000, 29 * 48'000, true}));
  EXPECT_EQ(runs[1], (CaptureSegment{CaptureTrack::system, 2, 60'000, 30'000, 30 * 48'000, true}));
  EXPECT_EQ(runs[2], (CaptureSegment{CaptureTrack::system, 3, 90'000, 30'000, 30 * 48'000, true}));
  EXPECT_EQ(timeline.nextPartSequence, 4);
  EXPECT_EQ(timeline.framesInOpenPart, 0);
  EXPECT_EQ(timeline.flushOpenPart(), std::nullopt) << "nothing open right after a close";
  EXPECT_EQ(timeline.nextPartSequence, 4);

  // Odd frame counts: run durations are differences of floored offsets, so they add up.
  CaptureTimeline odd(CaptureTrack::microphone);
  std::int64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    // 47 frames are just under 1 ms, so converting each length alone would add up to 0.
    // Differences of floored offsets give 0 or 1 per run and total 97, the floor of 4,700 / 48.
    for (const CaptureSegment& run : odd.advanceByFrames(47)) total += run.durationMilliseconds;
  }
  EXPECT_EQ(total, odd.milliseconds(4'700));
}

TEST(CaptureTimelineTest, FlushClosesOnlyAPartlyFilledPart) {
  CaptureTimeline timeline(CaptureTrack::microphone);
  // Flushing with nothing open must not use up a sequence number.
  EXPECT_EQ(timeline.flushOpenPart(), std::nullopt);
  EXPECT_EQ(timeline.nextPartSequence, 0);

  timeline.advanceByFrames(1'000);
  timeline.advanceByGap(480, CaptureGapReason::writerOverflow);
  timeline.advanceByFrames(4'800);
  // The part holds 5,800 frames but spans the gap: it ends at the position, starts 5,800 before.
  std::optional<CaptureSegment> flushed = timeline.flushOpenPart();
  ASSERT_TRUE(flushed);
  // The position is 1,000 + 480 + 4,800 = 6,280, so the start is frame 480. In milliseconds that
  // is 10 to 130, a duration of 120.
  EXPECT_EQ(*flushed, (CaptureSegment{CaptureTrack::microphone, 0, timeline.milliseconds(480),
                                      timeline.milliseconds(6'280) - timeline.milliseconds(480), 5'800, true}));
  EXPECT_EQ(timeline.nextPartSequence, 1);
  EXPECT_EQ(timeline.framesInOpenPart, 0);
  EXPECT_EQ(timeline.captureFramePosition, 6'280);
}

TEST(CaptureTimelineTest, GapsMoveThePositionButBelongToNoPart) {
  CaptureTimeline timeline(CaptureTrack::microphone);
  timeline.advanceByFrames(48);
  // The gap starts at frame 48, which is 1 ms, and lasts 4,800 frames, which is 100 ms. The open
  // part and its sequence stay as they were.
  CaptureGap gap = timeline.advanceByGap(4'800, CaptureGapReason::routeChanged);
  EXPECT_EQ(gap, (CaptureGap{CaptureTrack::microphone, 1, 100, std::nullopt, std::nullopt, CaptureGapReason::routeChanged}));
  EXPECT_EQ(timeline.framesInOpenPart, 48);
  EXPECT_EQ(timeline.nextPartSequence, 0);
  std::vector<CaptureSegment> runs = timeline.advanceByFrames(48);
  ASSERT_EQ(runs.size(), 1u);
  // The run starts at frame 4,848, so at 101 ms, yet still belongs to part 0. It reports its own
  // 48 frames, not the part's total.
  EXPECT_EQ(runs[0], (CaptureSegment{CaptureTrack::microphone, 0, 101, 1, 48, false}));
}

TEST(CaptureTimelineTest, ClassifyComparesWithOriginPlusPosition) {
  using namespace sample_continuity;
  CaptureTimeline fresh(CaptureTrack::microphone);
  // With no origin set, the first packet is contiguous whatever its sample time, and it fixes the
  // origin at sample time minus position.
  EXPECT_EQ(fresh.classify(5'000), SampleContinuity(Contiguous{}));
  EXPECT_EQ(fresh.originSampleTime, 5'000);

  // Frames recorded as a gap before the first packet stay before it.
  CaptureTimeline afterGap(CaptureTrack::microphone);
  afterGap.advanceByGap(480, CaptureGapReason::writerOverflow);
  EXPECT_EQ(afterGap.classify(5'000), SampleContinuity(Contiguous{}));
  // 5,000 - 480: the origin is moved back by the gap, so the packet lands right after it.
  EXPECT_EQ(afterGap.originSampleTime, 4'520);

  CaptureTimeline timeline(CaptureTrack::microphone);
  // Called for its side effect of setting the origin. After the advance the next expected sample
  // time is 1,000 + 960 = 1,960.
  timeline.classify(1'000);
  timeline.advanceByFrames(960);
  struct Case {
    std::int64_t sampleTime;
    SampleContinuity expected;
  };
  // Classifying does not advance, so each row is measured against 1,960: 2,440 leaves a gap of
  // 480, and anything earlier, even by one frame, overlaps.
  for (const Case& c : {
           Case{1'960, Contiguous{}},
           Case{2'440, Gap{480}},
           Case{1'959, Overlap{}},
           Case{1'000, Overlap{}},
           Case{-5, Overlap{}},
       }) {
    EXPECT_EQ(timeline.classify(c.sampleTime), c.expected) << c.sampleTime;
  }
  EXPECT_EQ(timeline.originSampleTime, 1'000) << "classifying does not move a set origin";
}

}  // namespace
}  // namespace lw
