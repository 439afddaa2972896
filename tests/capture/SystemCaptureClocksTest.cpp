/*
 * Checks the capture clocks against real process state: the zone set in TZ, the wall clock and the
 * host clock. A guard sets TZ for one scope and restores it at the end, so each check sees its own
 * zone. TZ belongs to the whole process, so nothing else may depend on it meanwhile.
 */
#include "capture/SystemCaptureClocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/async/SystemClock.h"

namespace lw {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the process's zone back afterwards.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    // An unset TZ stays nullopt, so it can be unset again later. The value is copied because
    // setenv() may invalidate the pointer.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
  }
  // tzset() makes the C library take up the restored zone. The constructor does not call it, so
  // the code under test has to notice the new TZ by itself.
  ~ZoneOverride() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(SystemCaptureClocksTest, TheZoneIsReadAnewWithItsOffsetAtTheInstant) {
  const WallDate winter = sys_days{year{2026} / 1 / 15} + 12h;
  const WallDate summer = sys_days{year{2026} / 7 / 15} + 12h;
  struct Row {
    const char* tz;
    WallDate date;
    CaptureTimeZone expected;
  };
  // Berlin's 3,600 in January and 7,200 in July show that the offset belongs to the given date,
  // not to today. A leading colon or a zoneinfo path is cut down to the identifier.
  const Row rows[] = {
      {"Europe/Berlin", winter, {"Europe/Berlin", 3'600}},
      {"Europe/Berlin", summer, {"Europe/Berlin", 7'200}},
      {":America/New_York", winter, {"America/New_York", -18'000}},
      {"/usr/share/zoneinfo/Europe/Berlin", summer, {"Europe/Berlin", 7'200}},
      {"", summer, {"UTC", 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, {"CET", 3'600}},
      {"Asia/Kolkata", summer, {"Asia/Kolkata", 19'800}},
      {"UTC", summer, {"UTC", 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    ZoneOverride zone(row.tz);
    EXPECT_EQ(currentCaptureTimeZone(row.date), row.expected);
  }
}

TEST(SystemCaptureClocksTest, AStartInstantIsTheWallDateInTheCurrentZone) {
  ZoneOverride zone("Europe/Berlin");
  SystemClock clock;
  const SystemCaptureStartClock startClock(clock);
  const WallDate before = clock.wallNow();
  const CaptureStartInstant instant = startClock.now();
  EXPECT_GE(instant.date, before);
  EXPECT_EQ(instant.timeZoneIdentifier, "Europe/Berlin");
  // This uses the real date, so winter or summer time may apply.
  EXPECT_TRUE(instant.utcOffsetSeconds == 3'600 || instant.utcOffsetSeconds == 7'200);

  const SystemCaptureRecordingClock host;
  const std::uint64_t first = host.now();
  EXPECT_GT(first, 0U);
  EXPECT_GE(host.now(), first);
}

}  // namespace
}  // namespace lw
