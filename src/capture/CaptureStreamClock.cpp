#include "capture/CaptureStreamClock.h"

#include <algorithm>

namespace lw {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// A device clock runs off the host's by well under this (crystals are off by tens of parts per
// million): the count follows a lag that grows no faster, and keeps a faster one — lost audio —
// until it is a discontinuity.
constexpr std::int64_t kMaximumDriftPerMillion = 500;

}  // namespace

CaptureStreamClock::CaptureStreamClock(std::int64_t rate) noexcept : rate_(std::max<std::int64_t>(1, rate)) {}

std::uint64_t CaptureStreamClock::framesToNanoseconds(std::int64_t frames) const noexcept {
  // In whole seconds first: no product overflows for any length a recording reaches.
  const std::int64_t seconds = frames / rate_;
  const std::int64_t rest = frames % rate_;
  return static_cast<std::uint64_t>(seconds * kNanosecondsPerSecond + rest * kNanosecondsPerSecond / rate_);
}

std::int64_t CaptureStreamClock::nanosecondsToFrames(std::int64_t nanoseconds) const noexcept {
  return nanoseconds / kNanosecondsPerSecond * rate_ + nanoseconds % kNanosecondsPerSecond * rate_ / kNanosecondsPerSecond;
}

void CaptureStreamClock::skip(std::int64_t nanoseconds) noexcept {
  // Audio that never came: the count moves on by it and the track records a gap.
  const std::int64_t missing = nanosecondsToFrames(nanoseconds);
  position_ += missing;
  skippedFrames_ += missing;
  lagging_ = false;
}

CaptureStreamClock::Stamp CaptureStreamClock::stamp(std::uint32_t frames, std::uint64_t serverTime) noexcept {
  const auto server = static_cast<std::int64_t>(serverTime);
  if (!started_) {
    started_ = true;
    origin_ = server;
  } else {
    const std::int64_t expected = origin_ + static_cast<std::int64_t>(framesToNanoseconds(position_));
    const std::int64_t offset = server - expected;
    const auto buffer = static_cast<std::int64_t>(framesToNanoseconds(frames));
    const auto tolerance = std::max(static_cast<std::int64_t>(kMinimumToleranceNanoseconds),
                                    static_cast<std::int64_t>(kToleranceBuffers) * buffer);
    const std::int64_t noise = std::max(static_cast<std::int64_t>(kNoiseNanoseconds), buffer / 2);
    if (offset > tolerance) {
      skip(offset);
    } else if (offset > noise) {
      if (!lagging_) {
        lagging_ = true;
        lagSince_ = server;
        leastLag_ = offset;
      }
      leastLag_ = std::min(leastLag_, offset);
      // Held for the whole time: as much audio as the lag never fell below never came.
      if (server - lagSince_ >= static_cast<std::int64_t>(kConfirmationNanoseconds)) skip(leastLag_);
    } else {
      lagging_ = false;
      if (offset < 0) {
        // More audio than time: the buffer came early, the device clock runs fast, or the
        // server's clock was reset. Frames are never taken back, so the count keeps going and
        // the origin moves to where the server now is.
        origin_ += offset;
      } else {
        const auto drift = buffer * kMaximumDriftPerMillion / 1'000'000;
        origin_ += std::min(offset, std::max<std::int64_t>(1, drift));
      }
    }
  }
  Stamp stamp;
  stamp.sampleTime = position_;
  const std::int64_t host = origin_ + static_cast<std::int64_t>(framesToNanoseconds(position_));
  stamp.hostTime = std::max(lastHostTime_, static_cast<std::uint64_t>(std::max<std::int64_t>(0, host)));
  lastHostTime_ = stamp.hostTime;
  position_ += frames;
  return stamp;
}

}  // namespace lw
