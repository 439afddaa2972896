#include "records/CaptureGapReason.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(CaptureGapReasonTest, SpellingsRoundTripAndNothingElseParses) {
  const char* spellings[] = {"source_unavailable", "permission_revoked", "route_changed",
                             "writer_overflow",    "recovery",           "unknown"};
  for (std::size_t i = 0; i < kAllCaptureGapReasons.size(); ++i) {
    EXPECT_EQ(toString(kAllCaptureGapReasons[i]), spellings[i]);
    EXPECT_EQ(parseCaptureGapReason(spellings[i]), kAllCaptureGapReasons[i]);
  }
  for (const char* text : {"", "Recovery", "source-unavailable", "sourceUnavailable", "unknown "}) {
    EXPECT_EQ(parseCaptureGapReason(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace lw
