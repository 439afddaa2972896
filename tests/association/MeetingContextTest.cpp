#include "association/MeetingContext.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

const MeetingContextRecommendation kStandup{"meeting", "Daily standup", "2026-01-05T09:00:00Z",
                                            std::nullopt,
                                            "tok_abcdefghijklmnopqrstuvwxyz0123456789ABCDE"};

TEST(MeetingContextTest, DescriptionNeverShowsTheToken) {
  const std::string text = description(kStandup);
  EXPECT_EQ(text,
            "MeetingContextRecommendation(associationType: meeting, displayLabel: Daily standup, "
            "associationToken: [REDACTED])");
  EXPECT_EQ(text.find(kStandup.associationToken), std::string::npos);
}

TEST(MeetingContextTest, EqualityComparesEveryFieldAndTheOrderOfAlternatives) {
  MeetingContextRecommendation otherToken = kStandup;
  otherToken.associationToken += "x";
  EXPECT_NE(kStandup, otherToken);
  MeetingContextRecommendation noStart = kStandup;
  noStart.startsAt.reset();
  EXPECT_NE(kStandup, noStart);

  const MeetingContextResponse ordered{std::nullopt, {kStandup, otherToken}};
  const MeetingContextResponse reordered{std::nullopt, {otherToken, kStandup}};
  const MeetingContextResponse recommended{kStandup, {otherToken}};
  EXPECT_NE(ordered, reordered);
  EXPECT_NE(ordered, recommended);
  EXPECT_EQ(ordered, (MeetingContextResponse{std::nullopt, {kStandup, otherToken}}));
}

}  // namespace
}  // namespace lw
