#include "association/MeetingContext.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ClaimDecodeOutcome.h"
#include "association/AssociatedCaptureRecording.h"
#include "core/Json.h"

namespace lw::test {
namespace {

const std::string kToken = "tok_abcdefghijklmnopqrstuvwxyz0123456789ABCDE";  // 43 bytes

const MeetingContextRecommendation kStandup{"meeting", "Daily standup", "2026-01-05T09:00:00Z", std::nullopt,
                                            kToken};

json::Value recommendation() {
  return json::parseStrict(R"({"association_type":"meeting","display_label":"Daily standup",
    "starts_at":"2026-01-05T09:00:00Z","ends_at":"2026-01-05T09:15:00.250Z","association_token":")" +
                           kToken + R"("})");
}

json::Value response() {
  json::Value value = json::Value::object();
  value["recommendation"] = recommendation();
  value["alternatives"] = json::Value::array({recommendation()});
  return value;
}

TEST(MeetingContextTest, DescriptionNeverShowsTheToken) {
  const std::string text = description(kStandup);
  EXPECT_EQ(text,
            "MeetingContextRecommendation(associationType: meeting, displayLabel: Daily standup, "
            "associationToken: [REDACTED])");
  EXPECT_EQ(text.find(kStandup.associationToken), std::string::npos);
}

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

// Labels, tokens and the claim's ids reach text only through their redacting descriptions: a
// stream operator would put them into any log line or assertion message that names the value.
static_assert(!Streamable<MeetingContextRecommendation>);
static_assert(!Streamable<MeetingContextResponse>);
static_assert(!Streamable<AssociatedCaptureBinding>);
static_assert(!Streamable<AssociatedCaptureRecording>);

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

TEST(MeetingContextTest, DecodesTheMembersOfAValidAnswer) {
  const MeetingContextResponse decoded = MeetingContextResponse::fromJson(response());
  const MeetingContextRecommendation expected{"meeting", "Daily standup", "2026-01-05T09:00:00Z",
                                              "2026-01-05T09:15:00.250Z", kToken};
  EXPECT_EQ(decoded, (MeetingContextResponse{expected, {expected}}));

  const MeetingContextResponse none =
      MeetingContextResponse::fromJson(json::parseStrict(R"({"recommendation":null,"alternatives":[]})"));
  EXPECT_EQ(none, MeetingContextResponse{});
}

TEST(MeetingContextTest, RecommendationAcceptsAndRefusesByItsRules) {
  std::string umlauts;
  for (int i = 0; i < 128; ++i) umlauts += "\xC3\xA4";  // 128 × "ä": 256 bytes
  expectDecodeOutcomes<MeetingContextRecommendation>(
      recommendation(),
      {
          {"as sent", [](json::Value&) {}, "ok"},
          {"calendar event", [](json::Value& v) { v["association_type"] = "calendar_event"; }, "ok"},
          {"no times", [](json::Value& v) { v.erase("starts_at"), v.erase("ends_at"); }, "ok"},
          {"null times", [](json::Value& v) { v["starts_at"] = nullptr, v["ends_at"] = nullptr; }, "ok"},
          {"ends before it starts", [](json::Value& v) { v["ends_at"] = "2026-01-05T08:00:00Z"; }, "ok"},
          {"label of 256 bytes", [&](json::Value& v) { v["display_label"] = umlauts; }, "ok"},
          {"label of 257 bytes", [&](json::Value& v) { v["display_label"] = umlauts + "x"; }, "malformedResponse"},
          {"empty label", [](json::Value& v) { v["display_label"] = ""; }, "malformedResponse"},
          {"token of 128", [](json::Value& v) { v["association_token"] = std::string(128, 'a'); }, "ok"},
          {"token of 129", [](json::Value& v) { v["association_token"] = std::string(129, 'a'); }, "malformedResponse"},
          {"token of 42", [](json::Value& v) { v["association_token"] = std::string(42, 'a'); }, "malformedResponse"},
          {"token with +", [](json::Value& v) { v["association_token"] = std::string(42, 'a') + "+"; },
           "malformedResponse"},
          {"token with =", [](json::Value& v) { v["association_token"] = std::string(42, 'a') + "="; },
           "malformedResponse"},
          {"capitalised type", [](json::Value& v) { v["association_type"] = "Meeting"; }, "malformedResponse"},
          {"offset instead of Z", [](json::Value& v) { v["starts_at"] = "2026-01-05T09:00:00+01:00"; },
           "malformedResponse"},
          {"extra key", [](json::Value& v) { v["meeting_id"] = "meeting_0001"; }, "malformedResponse"},
          {"no token", [](json::Value& v) { v.erase("association_token"); }, "json.missingKey"},
          {"label not text", [](json::Value& v) { v["display_label"] = 7; }, "json.wrongType"},
      });
}

TEST(MeetingContextTest, ResponseAcceptsAndRefusesByItsRules) {
  expectDecodeOutcomes<MeetingContextResponse>(
      response(),
      {
          {"three alternatives",
           [](json::Value& v) { v["alternatives"] = json::Value::array({recommendation(), recommendation(), recommendation()}); },
           "ok"},
          {"four alternatives",
           [](json::Value& v) {
             v["alternatives"] =
                 json::Value::array({recommendation(), recommendation(), recommendation(), recommendation()});
           },
           "malformedResponse"},
          {"no recommendation key", [](json::Value& v) { v.erase("recommendation"); }, "malformedResponse"},
          {"extra top-level key", [](json::Value& v) { v["next"] = nullptr; }, "malformedResponse"},
          {"broken alternative", [](json::Value& v) { v["alternatives"][0]["association_type"] = "call"; },
           "malformedResponse"},
          {"broken recommendation", [](json::Value& v) { v["recommendation"]["display_label"] = ""; },
           "malformedResponse"},
          {"alternatives null", [](json::Value& v) { v["alternatives"] = nullptr; }, "json.wrongType"},
          {"recommendation not an object", [](json::Value& v) { v["recommendation"] = "meeting"; },
           "json.wrongType"},
      });
  EXPECT_EQ(claimOutcomeOf([] { MeetingContextResponse::fromJson(json::parseStrict("[]")); }), "json.notAnObject");
}

TEST(MeetingContextTest, TargetEncodesWithoutAnAbsentBundleAndDecodesByItsRules) {
  const MeetingContextTarget unknown{std::string(MeetingContextTarget::kPlatform), "unknown", std::nullopt};
  EXPECT_EQ(json::canonical(unknown.toJson()), R"({"classification":"unknown","platform":"macos"})");
  const MeetingContextRequest request{2, "2026-12-16T12:00:00Z", unknown};
  EXPECT_EQ(json::canonical(request.toJson()),
            R"({"observed_at":"2026-12-16T12:00:00Z","protocol_version":2,)"
            R"("target":{"classification":"unknown","platform":"macos"}})");

  const MeetingContextTarget app{"macos", "native_app", "com.example.Meet-2"};
  EXPECT_EQ(MeetingContextTarget::fromJson(app.toJson()), app);
  expectDecodeOutcomes<MeetingContextTarget>(
      app.toJson(),
      {
          {"no bundle", [](json::Value& v) { v.erase("bundle_id"); }, "ok"},
          {"null bundle", [](json::Value& v) { v["bundle_id"] = nullptr; }, "ok"},
          {"bundle of 255", [](json::Value& v) { v["bundle_id"] = std::string(255, 'a'); }, "ok"},
          {"bundle of 256", [](json::Value& v) { v["bundle_id"] = std::string(256, 'a'); }, "malformedResponse"},
          {"empty bundle", [](json::Value& v) { v["bundle_id"] = ""; }, "malformedResponse"},
          {"underscore", [](json::Value& v) { v["bundle_id"] = "com.example_meet"; }, "malformedResponse"},
          {"letter outside ASCII", [](json::Value& v) { v["bundle_id"] = "com.\xC3\xA4pp"; }, "malformedResponse"},
          {"browser", [](json::Value& v) { v["classification"] = "chromium_browser"; }, "ok"},
          {"unknown classification", [](json::Value& v) { v["classification"] = "browser"; }, "malformedResponse"},
          {"another platform", [](json::Value& v) { v["platform"] = "linux"; }, "malformedResponse"},
          {"extra key", [](json::Value& v) { v["version"] = "1"; }, "malformedResponse"},
          {"no platform", [](json::Value& v) { v.erase("platform"); }, "json.missingKey"},
      });
}

}  // namespace
}  // namespace lw::test
