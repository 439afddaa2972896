#pragma once

// The clocks a production capture run reads: the host clock the audio server stamps its packets
// with, and the wall clock with the zone the user is in at the start.

#include <cstdint>
#include <string>

#include "capture/CaptureClocks.h"
#include "capture/CaptureTiming.h"
#include "core/async/Clock.h"

namespace lw {

// Host time in ticks: CLOCK_MONOTONIC nanoseconds, the clock PipeWire stamps packets with.
class SystemCaptureRecordingClock final : public CaptureRecordingClock {
 public:
  // Ticks are nanoseconds: the timebase is 1/1.
  static constexpr CaptureTiming::Timebase kTimebase{1, 1};
  std::uint64_t now() const override;
};

// A zone identifier and its offset from UTC at one instant.
struct CaptureTimeZone {
  std::string identifier;
  std::int64_t utcOffsetSeconds = 0;
  bool operator==(const CaptureTimeZone&) const = default;
};

// The system's current zone at `date`, read anew each time so that a zone the user changes
// while the application runs is the one the next recording records. The identifier comes from
// TZ (a name or a zone file), else the /etc/localtime link, else /etc/timezone, else the zone's
// abbreviation.
CaptureTimeZone currentCaptureTimeZone(WallDate date);

// The wall clock's date and the system's current zone.
class SystemCaptureStartClock final : public CaptureStartClock {
 public:
  // `clock` outlives this clock.
  explicit SystemCaptureStartClock(const Clock& clock) : clock_(clock) {}
  CaptureStartInstant now() const override;

 private:
  const Clock& clock_;
};

}  // namespace lw
