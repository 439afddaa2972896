#include "core/async/SystemClock.h"

#include <time.h>

#include <chrono>

namespace lw {

ContinuousInstant readContinuousClock() noexcept {
  timespec now{};
  // CLOCK_BOOTTIME exists on every kernel we run on; it cannot fail with a valid clock id.
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return ContinuousInstant{std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec}};
}

ContinuousInstant SystemClock::continuousNow() const { return readContinuousClock(); }

WallDate SystemClock::wallNow() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace lw
