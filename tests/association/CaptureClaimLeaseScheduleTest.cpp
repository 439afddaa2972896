#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "association/AssociatedCaptureClaimError.h"
#include "association/CaptureClaimLeaseSchedule.h"

namespace lw::test {
namespace {

using std::chrono::milliseconds;

CaptureClaimHeartbeat heartbeatWith(std::string observedAt, std::string expiresAt) {
  return CaptureClaimHeartbeat{"recording_0001", std::move(expiresAt), std::move(observedAt)};
}

TEST(CaptureClaimLeaseScheduleTest, TheNextHeartbeatFallsAMarginBeforeTheLeaseEndsCountedFromTheFirstAttempt) {
  // The local instant is far from the deployment's: only the lease's length counts.
  const WallDate attempt = WallDate{} + std::chrono::hours(24 * 365 * 30);
  const struct {
    const char* expiresAt;
    // After the attempt began; none: refused as a malformed answer.
    std::optional<milliseconds> next;
  } rows[] = {
      {"2026-12-16T12:00:02Z", milliseconds(1'000)},        // 2 s, the shortest: margin raised to 1 s
      {"2026-12-16T12:00:04Z", milliseconds(3'000)},        // 4 s
      {"2026-12-16T12:00:05Z", milliseconds(4'000)},        // 5 s: margin 1 s
      {"2026-12-16T12:00:10Z", milliseconds(8'000)},        // 10 s
      {"2026-12-16T12:01:00Z", milliseconds(48'000)},       // 60 s
      {"2026-12-16T12:01:40Z", milliseconds(80'000)},       // 100 s: margin 20 s
      {"2026-12-16T12:05:00Z", milliseconds(270'000)},      // 300 s: margin 30 s
      {"2026-12-16T12:15:00Z", milliseconds(870'000)},      // 900 s, the longest
      {"2026-12-16T12:00:01.999Z", std::nullopt},           // 1.999 s
      {"2026-12-16T12:15:00.001Z", std::nullopt},           // 900.001 s
      {"2026-12-16T11:59:00Z", std::nullopt},               // expired before it was observed
      {"2026-12-16 12:01:00", std::nullopt},                // not a UTC timestamp
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expiresAt);
    const CaptureClaimHeartbeat heartbeat = heartbeatWith("2026-12-16T12:00:00Z", row.expiresAt);
    if (!row.next) {
      try {
        (void)CaptureClaimLeaseSchedule::of(heartbeat, attempt);
        ADD_FAILURE() << "accepted";
      } catch (const AssociatedCaptureClaimError& error) {
        EXPECT_TRUE(error.is<AssociatedCaptureClaimError::MalformedResponse>());
      }
      continue;
    }
    EXPECT_EQ(CaptureClaimLeaseSchedule::of(heartbeat, attempt).nextAttemptAt, attempt + *row.next);
  }
  EXPECT_THROW((void)CaptureClaimLeaseSchedule::of(heartbeatWith("soon", "2026-12-16T12:01:00Z"), attempt),
               AssociatedCaptureClaimError);
}

}  // namespace
}  // namespace lw::test
