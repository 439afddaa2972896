#pragma once

#include <chrono>
#include <cstdint>

namespace lw {

// The continuous clock: monotonic and counting while the machine sleeps
// (CLOCK_BOOTTIME in production). Its instants are only comparable with each other.
struct ContinuousClockTag {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ContinuousClockTag, duration>;
  static constexpr bool is_steady = true;
};

using Duration = std::chrono::nanoseconds;
using ContinuousInstant = ContinuousClockTag::time_point;

// A wall-clock date. On the wire and in files it is written as RFC 3339 UTC.
using WallDate = std::chrono::sys_time<std::chrono::nanoseconds>;

// Audio host time: CLOCK_MONOTONIC nanoseconds.
using HostTimeNanoseconds = std::uint64_t;

}  // namespace lw
