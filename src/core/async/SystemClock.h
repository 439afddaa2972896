#pragma once

// The production Clock: CLOCK_BOOTTIME for the continuous clock, the system clock for dates.

#include "core/async/Clock.h"

namespace lw {

// CLOCK_BOOTTIME now; shared by SystemClock and the timers of SystemSleeper.
ContinuousInstant readContinuousClock() noexcept;

class SystemClock final : public Clock {
 public:
  ContinuousInstant continuousNow() const override;
  WallDate wallNow() const override;
};

}  // namespace lw
