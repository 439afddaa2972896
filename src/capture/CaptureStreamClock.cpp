#include "capture/CaptureStreamClock.h"

#include <algorithm>

namespace lw {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// A converter repeats at most a few cycles while it catches up; a graph further behind the audio
// than that started over (a driver restart).
constexpr std::int64_t kMostRepeatedCycles = 4;

std::uint64_t framesToNanoseconds(std::int64_t frames, std::int64_t rate) noexcept {
  // In whole seconds first: no product overflows for any length a recording reaches.
  return static_cast<std::uint64_t>(frames / rate * kNanosecondsPerSecond + frames % rate * kNanosecondsPerSecond / rate);
}

}  // namespace

CaptureStreamClock::CaptureStreamClock(std::int64_t rate) noexcept : rate_(std::max<std::int64_t>(1, rate)) {}

std::int64_t CaptureStreamClock::lead(const Cycle& cycle) const noexcept {
  if (graphRate_ == 0 || cycle.rate != graphRate_) return 0;
  return (static_cast<std::int64_t>(cycle.ticks) * rate_ - expected_) / graphRate_;
}

bool CaptureStreamClock::full(const Cycle& cycle, std::int64_t ahead, std::uint32_t frames) const noexcept {
  if (graphRate_ == 0 || cycle.duration == 0 || ahead >= 0) return false;
  const std::int64_t length = static_cast<std::int64_t>(cycle.duration) * rate_ / graphRate_;
  // The audio counted already reaches past this cycle's end by half the buffer or more.
  return -ahead + static_cast<std::int64_t>(frames / 2) >= length && -ahead <= kMostRepeatedCycles * length;
}

void CaptureStreamClock::follow(const Cycle& cycle) noexcept {
  // The first position, or one at another graph rate (its ticks count differently): the count
  // takes up from where the graph is now.
  if (cycle.rate <= 0 || cycle.rate == graphRate_) return;
  graphRate_ = cycle.rate;
  expected_ = static_cast<std::int64_t>(cycle.ticks) * rate_;
}

void CaptureStreamClock::skipBy(std::int64_t frames) noexcept {
  // Audio that never came: the count moves on by it and the track records a gap. What is left
  // of a frame stays in the reference, so that rounding never adds up over many gaps.
  position_ += frames;
  skippedFrames_ += frames;
  expected_ += frames * graphRate_;
}

CaptureStreamClock::Stamp CaptureStreamClock::place(std::uint32_t frames, const Cycle& cycle) noexcept {
  // Audio made before the cycle (a late buffer) was heard that much earlier.
  const std::int64_t ahead = std::max<std::int64_t>(0, lead(cycle));
  const std::uint64_t earlier = framesToNanoseconds(ahead, rate_);
  const std::uint64_t host = cycle.hostTime > earlier ? cycle.hostTime - earlier : 0;
  Stamp stamp;
  stamp.sampleTime = position_;
  stamp.hostTime = std::max(lastHostTime_, host);
  lastHostTime_ = stamp.hostTime;
  position_ += frames;
  if (graphRate_ > 0) expected_ += static_cast<std::int64_t>(frames) * graphRate_;
  return stamp;
}

CaptureStreamClock::Decision CaptureStreamClock::stamp(std::uint32_t frames, const Cycle& cycle, bool filler,
                                                      bool canWait) noexcept {
  follow(cycle);
  const std::int64_t ahead = lead(cycle);
  const auto half = static_cast<std::int64_t>(frames / 2);
  Decision decision;
  if (filler) {
    // Silence where the graph had audio for the stream that never reached it: a gap of its
    // length, unless the cycle is full already.
    if (!full(cycle, ahead, frames)) {
      if (ahead > half) skipBy(ahead);
      skipBy(frames);
    }
    decision.kind = Decision::Kind::drop;
    return decision;
  }
  // A lost cycle is a whole quantum; a resampler's output wanders by a few frames a cycle.
  if (ahead > half && ahead > 0) {
    if (canWait) {
      held_ = Held{frames, cycle};
      decision.kind = Decision::Kind::hold;
      return decision;
    }
    skipBy(ahead);
  } else if (full(cycle, ahead, frames)) {
    decision.kind = Decision::Kind::drop;
    return decision;
  } else if (ahead > 0 || -ahead > static_cast<std::int64_t>(frames)) {
    // Less than a cycle ahead: the graph's rate against the stream's, which the count follows so
    // that it never adds up. Further behind than the cycle's own audio, the graph started over.
    expected_ = static_cast<std::int64_t>(cycle.ticks) * rate_;
  }
  decision.stamp = place(frames, cycle);
  return decision;
}

CaptureStreamClock::Stamp CaptureStreamClock::release(const Cycle& cycle, bool fillerFollows) noexcept {
  const Held held = held_.value_or(Held{});
  held_.reset();
  const std::int64_t ahead = lead(held.cycle);
  // More of the same cycle follows: the buffer was late, by its own cycle, whose audio comes
  // after it. Any more of the lead was lost before it.
  const bool late = !fillerFollows && cycle.ticks == held.cycle.ticks && cycle.rate == held.cycle.rate;
  const std::int64_t lost = late ? ahead - static_cast<std::int64_t>(held.frames) : ahead;
  if (lost > static_cast<std::int64_t>(held.frames / 2) && lost > 0) skipBy(lost);
  return place(held.frames, held.cycle);
}

}  // namespace lw
