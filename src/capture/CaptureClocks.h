#pragma once

// The clocks a capture run reads at its start: the host clock the tracks measure from, and the
// wall-clock instant and zone the recording started in.

#include <cstdint>
#include <string>

#include "core/Time.h"
#include "core/async/Clock.h"

namespace lw {

// The host clock in ticks: the anchor both pipelines of a run measure from.
class CaptureRecordingClock {
 public:
  virtual ~CaptureRecordingClock() = default;
  virtual std::uint64_t now() const = 0;
};

// The wall-clock start of a run and the zone it was started in.
struct CaptureStartInstant {
  WallDate date;
  std::string timeZoneIdentifier;
  std::int64_t utcOffsetSeconds = 0;  // of that zone at that date
};

class CaptureStartClock {
 public:
  virtual ~CaptureStartClock() = default;
  virtual CaptureStartInstant now() const = 0;
};

// Host time as the synthetic sources stamp it: the continuous clock's nanoseconds.
class SyntheticCaptureRecordingClock final : public CaptureRecordingClock {
 public:
  explicit SyntheticCaptureRecordingClock(const Clock& clock) : clock_(clock) {}
  std::uint64_t now() const override {
    return static_cast<std::uint64_t>(clock_.continuousNow().time_since_epoch().count());
  }

 private:
  const Clock& clock_;
};

// Starts in UTC at the clock's wall time, for runs that have no user's zone to record.
class UtcCaptureStartClock final : public CaptureStartClock {
 public:
  explicit UtcCaptureStartClock(const Clock& clock) : clock_(clock) {}
  CaptureStartInstant now() const override { return CaptureStartInstant{clock_.wallNow(), "UTC", 0}; }

 private:
  const Clock& clock_;
};

}  // namespace lw
