#include "capture/CaptureStreamClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lw {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 1'000 * kSecond;

// One buffer as the stream dequeues it: its frames and where its audio was made on the graph, in
// stream frames (what a tone's phase would show).
struct StreamBuffer {
  std::uint32_t frames = 0;
  std::int64_t madeAt = 0;
  // A converter's filler marked empty.
  bool filler = false;
};

// One call of the stream: the graph cycle it reads and the buffers it dequeues.
struct StreamCall {
  CaptureStreamClock::Cycle cycle;
  std::vector<StreamBuffer> buffers;
};

// What befalls one graph cycle on its way to the stream.
enum class CycleFate {
  arrives,
  // The stream misses the cycle: its audio is gone.
  lost,
  // The stream runs only in the next cycle, first with this cycle's buffer and then, in a call
  // of its own, with the next cycle's.
  lateWithItsSuccessor,
  // The stream runs only in the next cycle with this cycle's buffer, and the next cycle's audio
  // is gone.
  lateAndTheNextLost,
  // The stream misses the cycle, and in the next one gets that cycle's buffer and then, in a call
  // of its own, a filler marked empty: a converter that fell behind.
  lostThenFiller,
  // The converter hands over a filler marked empty in the cycle's place: its audio is gone.
  filled,
};

// A graph of `quantum` ticks a cycle at `graphRate` that a stream takes at `streamRate`: each
// cycle hands over what the converter has made of it so far, so the buffer sizes wander by a
// frame (1,114 or 1,115 frames for 1,024 ticks at 44.1 kHz into 48 kHz).
struct GraphModel {
  std::int64_t graphRate;
  std::int64_t streamRate;
  std::uint32_t quantum;
  std::uint64_t ticks = 0;
  std::int64_t streamFrames = 0;
  // How far the cycles' host times run behind the ticks, as on a loaded machine whose timer
  // driver falls behind the host clock; the clock must not care.
  std::function<std::uint64_t()> lateness = [] { return std::uint64_t{0}; };

  // The next cycle: its position and the buffer it makes.
  std::pair<CaptureStreamClock::Cycle, StreamBuffer> cycle() {
    CaptureStreamClock::Cycle cycle{ticks, graphRate, quantum,
                                    kStart + ticks * kSecond / static_cast<std::uint64_t>(graphRate) + lateness()};
    ticks += quantum;
    const auto due = static_cast<std::int64_t>(ticks * static_cast<std::uint64_t>(streamRate) /
                                               static_cast<std::uint64_t>(graphRate));
    StreamBuffer buffer{static_cast<std::uint32_t>(due - streamFrames), streamFrames};
    streamFrames = due;
    return {cycle, buffer};
  }

  // The stream's calls for `cycles` cycles, each met by `fate`.
  std::vector<StreamCall> run(int cycles, const std::function<CycleFate(int)>& fate) {
    std::vector<StreamCall> calls;
    for (int n = 0; n < cycles; ++n) {
      auto [when, buffer] = cycle();
      const CycleFate met = fate(n);
      switch (met) {
        case CycleFate::arrives:
          calls.push_back({when, {buffer}});
          break;
        case CycleFate::lost:
          break;
        case CycleFate::filled:
          buffer.filler = true;
          calls.push_back({when, {buffer}});
          break;
        case CycleFate::lostThenFiller: {
          auto [next, current] = cycle();
          ++n;
          calls.push_back({next, {current}});
          StreamBuffer filler = current;
          filler.filler = true;
          calls.push_back({next, {filler}});
          break;
        }
        case CycleFate::lateWithItsSuccessor:
        case CycleFate::lateAndTheNextLost: {
          auto [next, successor] = cycle();
          ++n;
          calls.push_back({next, {buffer}});
          if (met == CycleFate::lateWithItsSuccessor) calls.push_back({next, {successor}});
          break;
        }
      }
    }
    return calls;
  }
};

struct PlacedBuffer {
  CaptureStreamClock::Stamp stamp;
  StreamBuffer buffer;
};

struct PlayedStream {
  std::vector<PlacedBuffer> placed;
  std::int64_t skipped = 0;
};

// Feeds the calls to a clock as the PipeWire stream does: a buffer the clock holds waits for the
// next call, or for the next buffer of the same call.
PlayedStream play(std::int64_t streamRate, const std::vector<StreamCall>& calls, std::uint32_t largestHeld = 16'384) {
  CaptureStreamClock clock(streamRate);
  PlayedStream run;
  std::optional<StreamBuffer> held;
  for (const StreamCall& call : calls) {
    for (const StreamBuffer& buffer : call.buffers) {
      if (held) {
        run.placed.push_back({clock.release(call.cycle, buffer.filler), *held});
        held.reset();
      }
      const CaptureStreamClock::Decision decision =
          clock.stamp(buffer.frames, call.cycle, buffer.filler, buffer.frames <= largestHeld);
      switch (decision.kind) {
        case CaptureStreamClock::Decision::Kind::place:
          // A filler placed is silence where the graph made audio.
          EXPECT_FALSE(buffer.filler) << "a filler recorded";
          run.placed.push_back({decision.stamp, buffer});
          break;
        case CaptureStreamClock::Decision::Kind::hold:
          held = buffer;
          break;
        case CaptureStreamClock::Decision::Kind::drop:
          break;
      }
    }
  }
  run.skipped = clock.skippedFrames();
  return run;
}

// Every buffer sits on the track's timeline where its audio was made, give or take the frame a
// converter rounds by: at each gap the audio jumps by the gap's length, and nowhere else. Only a
// buffer right after a gap may sit up to its own length off: when a stream is late and loses a
// cycle in one, nothing it is told says whether the late buffer came before or after the lost
// cycle. Host time never runs back.
void expectPlacedWhereMade(const PlayedStream& run) {
  ASSERT_FALSE(run.placed.empty());
  const std::int64_t offset = run.placed.front().stamp.sampleTime - run.placed.front().buffer.madeAt;
  const auto off = [&](std::size_t i) {
    return run.placed[i].stamp.sampleTime - run.placed[i].buffer.madeAt - offset;
  };
  for (std::size_t i = 1; i < run.placed.size(); ++i) {
    const PlacedBuffer& p = run.placed[i];
    const PlacedBuffer& before = run.placed[i - 1];
    const bool afterGap = p.stamp.sampleTime != before.stamp.sampleTime + before.buffer.frames;
    if (afterGap) {
      ASSERT_LE(std::llabs(off(i)), p.buffer.frames + 2) << "buffer " << i;
    } else {
      ASSERT_LE(std::llabs(off(i)), 2) << "buffer " << i;
    }
    ASSERT_GE(p.stamp.sampleTime, before.stamp.sampleTime + before.buffer.frames) << "buffer " << i;
    ASSERT_GE(p.stamp.hostTime, before.stamp.hostTime) << "buffer " << i;
  }
}

// Stream frames whose audio never reached the stream.
std::int64_t missing(const PlayedStream& run) {
  std::int64_t total = 0;
  for (std::size_t i = 1; i < run.placed.size(); ++i) {
    total += run.placed[i].buffer.madeAt - (run.placed[i - 1].buffer.madeAt + run.placed[i - 1].buffer.frames);
  }
  return total;
}

TEST(CaptureStreamClockTest, EveryBufferIsPlacedWhereTheGraphMadeItsAudio) {
  struct Case {
    std::string name;
    GraphModel graph;
    std::function<CycleFate(int)> fate;
  };
  std::mt19937_64 random(11);
  const auto every = [](int n, int period, CycleFate fate) { return n % period == period - 1 ? fate : CycleFate::arrives; };
  std::vector<Case> cases{
      {"every cycle arrives", {48'000, 48'000, 1'024}, [](int) { return CycleFate::arrives; }},
      {"graph at 44.1 kHz", {44'100, 48'000, 1'024}, [](int) { return CycleFate::arrives; }},
      {"graph at 96 kHz", {96'000, 48'000, 1'024}, [](int) { return CycleFate::arrives; }},
      {"a cycle lost now and then", {48'000, 48'000, 1'024}, [&](int n) { return every(n, 97, CycleFate::lost); }},
      {"cycles lost at 44.1 kHz", {44'100, 48'000, 1'024}, [&](int n) { return every(n, 61, CycleFate::lost); }},
      {"cycles lost at 96 kHz, short quanta", {96'000, 48'000, 256}, [&](int n) { return every(n, 45, CycleFate::lost); }},
      {"runs of lost cycles", {48'000, 48'000, 1'024},
       [&](int n) { return n % 300 >= 290 ? CycleFate::lost : CycleFate::arrives; }},
      {"late cycles whose audio arrives", {48'000, 48'000, 1'024},
       [&](int n) { return every(n, 40, CycleFate::lateWithItsSuccessor); }},
      {"late cycles at 44.1 kHz", {44'100, 48'000, 2'048},
       [&](int n) { return every(n, 33, CycleFate::lateWithItsSuccessor); }},
      {"a late cycle and the next lost", {48'000, 48'000, 1'024},
       [&](int n) { return every(n, 50, CycleFate::lateAndTheNextLost); }},
      {"a lost cycle and a filler", {44'100, 48'000, 1'024},
       [&](int n) { return every(n, 70, CycleFate::lostThenFiller); }},
      {"a filler in a cycle's place", {96'000, 48'000, 1'024},
       [&](int n) { return every(n, 30, CycleFate::filled); }},
      {"all of it at random on a busy machine", {96'000, 48'000, 1'024},
       [&](int) {
         switch (random() % 40) {
           case 0: return CycleFate::lost;
           case 1: return CycleFate::lateWithItsSuccessor;
           case 2: return CycleFate::lateAndTheNextLost;
           case 3: return CycleFate::lostThenFiller;
           case 4: return CycleFate::filled;
           default: return CycleFate::arrives;
         }
       }},
  };
  // The timer driver behind the host clock by up to a third of a second, as under load.
  cases.back().graph.lateness = [&] { return random() % (kSecond / 3); };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamCall> calls = c.graph.run(5'000, c.fate);
    // Ending on cycles that arrive, so that every loss has a buffer after it.
    for (StreamCall& call : c.graph.run(5, [](int) { return CycleFate::arrives; })) calls.push_back(call);
    const PlayedStream run = play(c.graph.streamRate, calls);
    expectPlacedWhereMade(run);
    // Each gap as long as the audio missing there, to the frame a converter rounds by.
    const std::int64_t lost = missing(run);
    EXPECT_NEAR(static_cast<double>(run.skipped), static_cast<double>(lost), 2.0 + static_cast<double>(lost) / 500.0);
  }
}

// A quantum the user or another application changes, and a converter that hands over a cycle in
// two buffers: no gap.
TEST(CaptureStreamClockTest, AQuantumChangeOrASplitCycleIsNoGap) {
  GraphModel graph{44'100, 48'000, 1'024};
  std::vector<StreamCall> calls = graph.run(2'000, [](int) { return CycleFate::arrives; });
  graph.quantum = 2'048;
  for (StreamCall& call : graph.run(2'000, [](int) { return CycleFate::arrives; })) {
    // Split in two, the second part in the same call.
    StreamBuffer first = call.buffers.front();
    StreamBuffer second = first;
    first.frames /= 2;
    second.frames -= first.frames;
    second.madeAt += first.frames;
    calls.push_back({call.cycle, {first, second}});
  }
  const PlayedStream run = play(48'000, calls);
  expectPlacedWhereMade(run);
  EXPECT_EQ(run.skipped, 0);
}

// A buffer too large to wait for the next call is taken at once as the first after a loss.
TEST(CaptureStreamClockTest, ABufferThatCannotWaitIsPlacedAfterTheLossAtOnce) {
  GraphModel graph{48'000, 48'000, 1'024};
  const PlayedStream run =
      play(48'000, graph.run(1'000, [](int n) { return n % 50 == 49 ? CycleFate::lost : CycleFate::arrives; }), 512);
  expectPlacedWhereMade(run);
  EXPECT_EQ(run.skipped, 19 * 1'024);
}

// A graph whose position jumps back (a driver restart) or that changes rate never takes frames
// back and makes no gap: the count goes on from where the graph now is.
TEST(CaptureStreamClockTest, AGraphThatStartsOverOrChangesRateNeverTakesFramesBack) {
  for (const std::int64_t laterRate : {48'000, 96'000}) {
    SCOPED_TRACE(laterRate);
    GraphModel before{48'000, 48'000, 1'024};
    before.ticks = 1'000'000;
    std::vector<StreamCall> calls = before.run(500, [](int) { return CycleFate::arrives; });
    GraphModel after{laterRate, 48'000, 1'024};
    std::vector<StreamCall> later = after.run(500, [](int) { return CycleFate::arrives; });
    for (StreamCall& call : later) {
      call.cycle.hostTime += 20 * kSecond;
      for (StreamBuffer& buffer : call.buffers) buffer.madeAt += before.streamFrames;
      calls.push_back(call);
    }
    const PlayedStream run = play(48'000, calls);
    expectPlacedWhereMade(run);
    EXPECT_EQ(run.skipped, 0);
  }
}

}  // namespace
}  // namespace lw
