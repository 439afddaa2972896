/*
 * Checks the request that creates a recording, together with the three records nested in it: start
 * time zone, observed target and association. Records are built through validating factories or
 * decoded from JSON text, and the result is compared as a string, either "ok" or an error code. A
 * broken rule shows up as invalidRequest, while a value that cannot be read keeps a json code, so
 * the expected string also tells which stage refused. The request tests start from validRequest()
 * and change single keys of its encoded form.
 */
#include <gtest/gtest.h>

#include <string>

#include "DecodeOutcome.h"
#include "upload_api/RecordingCreateRequest.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::outcomeOf;

// 43 characters, one more than the 42 refused below, ending in punctuation that a reference must
// be allowed to hold.
const std::string kReference43 = std::string(40, 'r') + "._-";

TEST(RecordingStartTimeZone, IdentifierAndOffsetBounds) {
  struct Case {
    std::string identifier;
    std::int64_t offset;
    std::string expected;
  };
  // Offsets run from -1080 to 1080 minutes, 18 hours either way, with both ends included.
  // Identifiers take 1 to 128 bytes; '~', the last printable ASCII character, passes, while a tab
  // and the two UTF-8 bytes of a non-ASCII letter are refused.
  for (const Case& c : std::vector<Case>{
           {"Europe/Zurich", 60, "ok"},
           {"UTC", -1080, "ok"},
           {"UTC", 1080, "ok"},
           {"UTC", -1081, "invalidRequest"},
           {"UTC", 1081, "invalidRequest"},
           {std::string(128, '~'), 0, "ok"},
           {std::string(129, 'a'), 0, "invalidRequest"},
           {"", 0, "invalidRequest"},
           {"Europe\tZurich", 0, "invalidRequest"},
           {"Europe/Z\xC3\xBCrich", 0, "invalidRequest"},
       }) {
    EXPECT_EQ(outcomeOf([&] { RecordingStartTimeZone::validate(c.identifier, c.offset); }),
              c.expected)
        << c.identifier.size() << " bytes, offset " << c.offset;
  }
}

TEST(RecordingStartTimeZone, DecodesTheExactKeySetThenValidates) {
  EXPECT_EQ(decodeOutcome<RecordingStartTimeZone>(
                R"({"identifier":"Europe/Zurich","utc_offset_minutes":120})"),
            "ok");
  EXPECT_EQ(decodeOutcome<RecordingStartTimeZone>(
                R"({"identifier":"Europe/Zurich","utc_offset_minutes":120,"dst":true})"),
            "invalidRequest");
  EXPECT_EQ(decodeOutcome<RecordingStartTimeZone>(R"({"identifier":"Europe/Zurich"})"),
            "invalidRequest");
  // 1.5 fails while the integer is read, so the code is a json one; 1081 below reads as an integer
  // and then fails the bounds.
  EXPECT_EQ(decodeOutcome<RecordingStartTimeZone>(
                R"({"identifier":"Europe/Zurich","utc_offset_minutes":1.5})"),
            "json.notAnInteger");
  EXPECT_EQ(decodeOutcome<RecordingStartTimeZone>(
                R"({"identifier":"Europe/Zurich","utc_offset_minutes":1081})"),
            "invalidRequest");
}

TEST(RecordingObservedTarget, ValidatedTargetsAreAlwaysMacos) {
  const auto target = RecordingObservedTarget::validated("chromium_browser", std::nullopt);
  EXPECT_EQ(target.platform, "macos");
  EXPECT_EQ(target.toJson().dump(), R"({"platform":"macos","classification":"chromium_browser"})");

  // 253 + 2 = 255 characters, the longest accepted bundle identifier, with '.' and '-' at the end.
  // One more character, an underscore, a space or an empty text is refused.
  std::string bundle255(253, 'a');
  bundle255 += ".-";
  EXPECT_EQ(outcomeOf([&] { RecordingObservedTarget::validated("native_app", bundle255); }), "ok");
  for (const std::string& bad : {std::string(256, 'a'), std::string("com.example_app"),
                                 std::string("com.example app"), std::string()}) {
    EXPECT_EQ(outcomeOf([&] { RecordingObservedTarget::validated("native_app", bad); }),
              "invalidRequest")
        << bad;
  }
  EXPECT_EQ(outcomeOf([] { RecordingObservedTarget::validated("browser", std::nullopt); }),
            "invalidRequest");
}

TEST(RecordingObservedTarget, DecodingIgnoresUnknownKeysAndValidatesNothing) {
  // Unlike validated(), fromJson() keeps a platform other than macos as received, and a null
  // bundle_id decodes to the same state as no bundle at all.
  const auto target = RecordingObservedTarget::fromJson(json::parseStrict(
      R"({"platform":"linux","classification":"other","bundle_id":null,"extra":1})"));
  EXPECT_EQ(target, (RecordingObservedTarget{"linux", "other", std::nullopt}));
}

TEST(RecordingAssociation, EncodesOnlyBoundedReferences) {
  const RecordingAssociation intent{RecordingAssociation::CaptureIntent{kReference43}};
  EXPECT_EQ(intent.toJson().dump(),
            R"({"kind":"capture_intent","reference":")" + kReference43 + R"("})");
  EXPECT_EQ(RecordingAssociation{RecordingAssociation::AdHoc{}}.toJson().dump(),
            R"({"kind":"ad_hoc"})");
  // Building the record with 42 characters succeeds; the length is checked when toJson() runs, so
  // a short reference is stopped at encoding.
  const RecordingAssociation shortReference{
      RecordingAssociation::MeetingContext{std::string(42, 'r')}};
  EXPECT_EQ(outcomeOf([&] { shortReference.toJson(); }), "invalidRequest");
}

TEST(RecordingAssociation, DecodesTheClosedKeySet) {
  // Starts by closing the kind string that the caller leaves open: {"kind":"meeting_context plus
  // this text gives one complete object.
  const std::string reference = R"(","reference":")" + kReference43 + R"("})";
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"ad_hoc"})"), "ok");
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"ad_hoc","reference":null})"),
            "invalidRequest");
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"meeting_context)" + reference), "ok");
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"capture_intent","reference":")" +
                                                kReference43 + R"(","x":1})"),
            "invalidRequest");
  // An unknown kind and a missing reference are reported by the JSON reading, whereas a surplus
  // key, even a null reference on ad_hoc, is an invalidRequest.
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"calendar)" + reference),
            "json.invalidValue");
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"capture_intent"})"), "json.missingKey");
  EXPECT_EQ(decodeOutcome<RecordingAssociation>(R"({"kind":"capture_intent","reference":")" +
                                                std::string(42, 'r') + R"("})"),
            "invalidRequest");
}

// Sets four fields only; protocol version 2, source "desktop" and the ad_hoc association in the
// encoded text come from the record's defaults.
RecordingCreateRequest validRequest() {
  RecordingCreateRequest request;
  request.clientRecordingID = "rec_00000001";
  request.startedAt = "2024-05-01T09:30:00Z";
  request.startTimeZone = RecordingStartTimeZone::validate("Europe/Zurich", 120);
  request.observedTarget = RecordingObservedTarget::validated("unknown", std::nullopt);
  return request;
}

TEST(RecordingCreateRequest, EncodesTheSevenKeysInOrder) {
  EXPECT_EQ(validRequest().toJson().dump(),
            R"({"protocol_version":2,"client_recording_id":"rec_00000001","source":"desktop",)"
            R"("started_at":"2024-05-01T09:30:00Z",)"
            R"("start_time_zone":{"identifier":"Europe/Zurich","utc_offset_minutes":120},)"
            R"("observed_target":{"platform":"macos","classification":"unknown"},)"
            R"("association":{"kind":"ad_hoc"}})");
}

TEST(RecordingCreateRequest, RoundTripsAndRefusesWhatItMustNotSend) {
  RecordingCreateRequest associated = validRequest();
  associated.association = {RecordingAssociation::MeetingContext{kReference43}};
  associated.observedTarget = RecordingObservedTarget::validated("native_app", "com.example.App");
  // The second request adds a reference and a bundle identifier, the optional content that the
  // first one lacks, so both shapes must survive encoding and decoding.
  for (const RecordingCreateRequest& request : {validRequest(), associated}) {
    EXPECT_EQ(RecordingCreateRequest::fromJson(records::toValue(request.toJson())), request);
  }

  const json::Value valid = records::toValue(validRequest().toJson());
  // A source of "mobile" is readable text that breaks a rule, but null is not text, so it fails
  // earlier with json.wrongType.
  testing::expectOutcomes<RecordingCreateRequest>(
      valid,
      {
          {"an eighth key", [](json::Value& v) { v["client"] = "x"; }, "invalidRequest"},
          {"no association", [](json::Value& v) { v.erase("association"); }, "invalidRequest"},
          {"protocol 3", [](json::Value& v) { v["protocol_version"] = 3; }, "invalidRequest"},
          {"another source", [](json::Value& v) { v["source"] = "mobile"; }, "invalidRequest"},
          {"short id", [](json::Value& v) { v["client_recording_id"] = "rec_001"; },
           "invalidRequest"},
          {"offset start", [](json::Value& v) { v["started_at"] = "2024-05-01T09:30:00+01:00"; },
           "invalidRequest"},
          {"null source", [](json::Value& v) { v["source"] = nullptr; }, "json.wrongType"},
      });
  EXPECT_EQ(decodeOutcome<RecordingCreateRequest>(testing::withDuplicateKey(valid, "source")),
            "json.duplicateKey");
}

}  // namespace
}  // namespace lw
