#pragma once

// Reading the time. Code never calls a system clock itself: it takes a Clock, so that tests
// can drive time by hand (ManualClock) and production reads the real clocks (SystemClock).
// This header includes no Asio, so pure code may depend on it.

#include "core/Time.h"

namespace lw {

class Clock {
 public:
  virtual ~Clock() = default;

  // The continuous clock: monotonic and still counting while the machine is suspended. Use it
  // for deadlines, elapsed times and activity observations.
  virtual ContinuousInstant continuousNow() const = 0;

  // The wall clock, for dates that are shown, stored or sent. It may jump.
  virtual WallDate wallNow() const = 0;
};

}  // namespace lw
