#include "capture/CaptureStreamClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace lw {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 1'000 * kSecond;

// One buffer as the server hands it over: its frames and the graph cycle's time.
struct Buffer {
  std::uint32_t frames;
  std::uint64_t serverTime;
};

// A graph that runs `graphQuantum` frames a cycle at `graphRate` while the stream takes
// `streamRate`: each cycle hands over what the converter has made of it so far, so the buffer
// sizes wander by a frame (1,114 or 1,115 frames for 1,024 at 44.1 kHz into 48 kHz).
struct Graph {
  std::int64_t graphRate;
  std::int64_t streamRate;
  std::uint32_t graphQuantum;
  std::uint64_t cycles = 0;
  std::int64_t streamFramesOut = 0;

  Buffer next(std::uint64_t extraDelay = 0) {
    const std::uint64_t time = kStart + cycles * graphQuantum * kSecond / static_cast<std::uint64_t>(graphRate);
    ++cycles;
    const auto due = static_cast<std::int64_t>(cycles * graphQuantum * static_cast<std::uint64_t>(streamRate) /
                                               static_cast<std::uint64_t>(graphRate));
    const auto frames = static_cast<std::uint32_t>(due - streamFramesOut);
    streamFramesOut = due;
    return {frames, time + extraDelay};
  }
};

struct Played {
  std::vector<CaptureStreamClock::Stamp> stamps;
  std::vector<std::uint32_t> frames;
  std::int64_t skipped = 0;
};

Played play(std::int64_t streamRate, std::int64_t cycles, const std::function<Buffer(std::int64_t)>& buffer) {
  CaptureStreamClock clock(streamRate);
  Played run;
  for (std::int64_t cycle = 0; cycle < cycles; ++cycle) {
    const Buffer b = buffer(cycle);
    run.stamps.push_back(clock.stamp(b.frames, b.serverTime));
    run.frames.push_back(b.frames);
  }
  run.skipped = clock.skippedFrames();
  return run;
}

// Consecutive buffers follow each other frame for frame, and host time never runs back.
void expectContinuous(const Played& run) {
  for (std::size_t i = 1; i < run.stamps.size(); ++i) {
    ASSERT_EQ(run.stamps[i].sampleTime, run.stamps[i - 1].sampleTime + run.frames[i - 1]) << "buffer " << i;
    ASSERT_GE(run.stamps[i].hostTime, run.stamps[i - 1].hostTime) << "buffer " << i;
  }
}

// What users' graphs do without losing audio: none of it is a discontinuity.
TEST(CaptureStreamClockTest, TimingNoiseOfARunningGraphKeepsTheCountContinuous) {
  struct Case {
    std::string name;
    std::int64_t streamRate;
    std::int64_t cycles;
    std::function<Buffer(std::int64_t)> buffer;
  };
  std::mt19937_64 random(11);
  Graph same{48'000, 48'000, 1'024};
  Graph hardware44{44'100, 48'000, 1'024};
  Graph hardware96{96'000, 48'000, 2'048};
  Graph changing{48'000, 48'000, 1'024};
  Graph drifting{48'000, 48'000, 1'024};
  Graph jittery{44'100, 48'000, 256};
  Graph readingAhead{48'000, 48'000, 1'024};
  const std::vector<Case> cases{
      {"graph at the stream's rate", 48'000, 10'000, [&](std::int64_t) { return same.next(); }},
      {"graph at 44.1 kHz", 48'000, 10'000, [&](std::int64_t) { return hardware44.next(); }},
      {"graph at 96 kHz", 48'000, 10'000, [&](std::int64_t) { return hardware96.next(); }},
      {"quantum changes every 1,000 cycles", 48'000, 10'000,
       [&](std::int64_t cycle) {
         changing.graphQuantum = (cycle / 1'000) % 2 == 0 ? 1'024 : 128;
         return changing.next();
       }},
      // A device clock 200 ppm slow against the host's, for two hours of 21 ms cycles.
      {"device clock drifting", 48'000, 340'000,
       [&](std::int64_t) {
         Buffer b = drifting.next();
         b.serverTime = kStart + (b.serverTime - kStart) / 5'000 * 5'001;
         return b;
       }},
      // Callbacks up to 60 ms late, as on a loaded machine.
      {"late callbacks", 48'000, 20'000,
       [&](std::int64_t) { return jittery.next(random() % 60'000'000); }},
      // A callback that runs so late that it reads the next cycle's time for this cycle's audio,
      // every 20th cycle, twice in a row every 100th.
      {"callbacks a cycle late", 48'000, 20'000,
       [&](std::int64_t cycle) {
         const bool late = cycle % 20 == 0 || cycle % 100 == 1;
         return readingAhead.next(late ? 1'024 * kSecond / 48'000 : 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played run = play(c.streamRate, c.cycles, c.buffer);
    expectContinuous(run);
    EXPECT_EQ(run.skipped, 0);
    EXPECT_EQ(run.stamps.front().sampleTime, 0);
  }
}

// Audio that never came — a suspended node, a run of lost cycles — moves the count on by the time
// that passed, within a buffer, so the track records a gap of that length.
TEST(CaptureStreamClockTest, AudioThatNeverCameIsSkippedByItsLength) {
  struct Case {
    std::string name;
    std::uint64_t silentNanoseconds;
    std::int64_t expectedSkip;
  };
  for (const Case& c : {
           Case{"suspended for two seconds", 2 * kSecond, 96'000},
           Case{"ten cycles lost", 10 * 1'024 * kSecond / 48'000, 10'240},
       }) {
    SCOPED_TRACE(c.name);
    CaptureStreamClock clock(48'000);
    std::uint64_t time = kStart;
    std::int64_t expectedPosition = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
      ASSERT_EQ(clock.stamp(1'024, time).sampleTime, expectedPosition);
      expectedPosition += 1'024;
      time += 1'024 * kSecond / 48'000;
    }
    time += c.silentNanoseconds;
    const CaptureStreamClock::Stamp resumed = clock.stamp(1'024, time);
    EXPECT_NEAR(static_cast<double>(resumed.sampleTime - expectedPosition), static_cast<double>(c.expectedSkip), 1'024);
    EXPECT_NEAR(static_cast<double>(clock.skippedFrames()), static_cast<double>(c.expectedSkip), 1'024);
    EXPECT_NEAR(static_cast<double>(resumed.hostTime), static_cast<double>(time), 25'000'000.0);
    // And on from there without another jump.
    expectedPosition = resumed.sampleTime + 1'024;
    for (int cycle = 0; cycle < 100; ++cycle) {
      time += 1'024 * kSecond / 48'000;
      ASSERT_EQ(clock.stamp(1'024, time).sampleTime, expectedPosition);
      expectedPosition += 1'024;
    }
    EXPECT_NEAR(static_cast<double>(clock.skippedFrames()), static_cast<double>(c.expectedSkip), 1'024);
  }
}

// Cycles lost one at a time, each too short to tell at once from a late callback, are each
// skipped by their own length once the lag has held: the track's timeline never runs short of
// real time by more than what one loss left, and no gap is longer than the audio it stands for.
TEST(CaptureStreamClockTest, EachCycleLostOnItsOwnIsSkippedByItsOwnLength) {
  struct Case {
    std::string name;
    std::uint32_t quantum;
    int lostEvery;
  };
  for (const Case& c : {Case{"1,024-frame cycles", 1'024, 100}, Case{"2,048-frame cycles", 2'048, 60},
                        Case{"512-frame cycles, two lost together", 512, 150}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t cycle = c.quantum * kSecond / 48'000;
    const int lostTogether = c.quantum < 1'000 ? 2 : 1;
    CaptureStreamClock clock(48'000);
    std::uint64_t time = kStart;
    std::int64_t position = 0;
    int lost = 0;
    int sinceLoss = -1;
    std::vector<std::int64_t> skips;
    for (int n = 0; n < 3'000; ++n) {
      if (n % c.lostEvery == c.lostEvery - 1) {
        time += lostTogether * cycle;
        lost += lostTogether;
        sinceLoss = 0;
      }
      const CaptureStreamClock::Stamp stamp = clock.stamp(c.quantum, time);
      if (stamp.sampleTime != position) {
        skips.push_back(stamp.sampleTime - position);
        // Placed within the confirmation time of the loss.
        EXPECT_LE(static_cast<std::uint64_t>(sinceLoss) * cycle,
                  CaptureStreamClock::kConfirmationNanoseconds + cycle);
      }
      if (sinceLoss >= 0) ++sinceLoss;
      position = stamp.sampleTime + c.quantum;
      time += cycle;
    }
    std::int64_t total = 0;
    for (const std::int64_t skip : skips) {
      EXPECT_NEAR(static_cast<double>(skip), static_cast<double>(lostTogether * c.quantum), 2.0);
      total += skip;
    }
    // Every loss but one still waiting for its confirmation at the end.
    EXPECT_GE(total, static_cast<std::int64_t>(lost - lostTogether) * c.quantum - 2 * lost);
    EXPECT_LE(total, static_cast<std::int64_t>(lost) * c.quantum);
    EXPECT_EQ(clock.skippedFrames(), total);
  }
}

// A server clock that jumps back (a driver restart) never takes frames back: the count goes on,
// host time stands still until it catches up, and later buffers are timed from the new clock.
TEST(CaptureStreamClockTest, AServerClockThatJumpsBackNeverTakesFramesBack) {
  CaptureStreamClock clock(48'000);
  std::uint64_t time = kStart;
  for (int cycle = 0; cycle < 50; ++cycle, time += 1'024 * kSecond / 48'000) clock.stamp(1'024, time);
  const CaptureStreamClock::Stamp before = clock.stamp(1'024, time);
  time -= 10 * kSecond;
  const CaptureStreamClock::Stamp after = clock.stamp(1'024, time);
  EXPECT_EQ(after.sampleTime, before.sampleTime + 1'024);
  EXPECT_GE(after.hostTime, before.hostTime);
  EXPECT_EQ(clock.skippedFrames(), 0);
  for (int cycle = 0; cycle < 1'000; ++cycle) {
    time += 1'024 * kSecond / 48'000;
    clock.stamp(1'024, time);
  }
  EXPECT_EQ(clock.skippedFrames(), 0);
  EXPECT_NEAR(static_cast<double>(clock.stamp(1'024, time + 1'024 * kSecond / 48'000).hostTime),
              static_cast<double>(time + 1'024 * kSecond / 48'000), 1'000'000.0);
}

}  // namespace
}  // namespace lw
