#include "association/CaptureClaimRecords.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ClaimDecodeOutcome.h"
#include "association/AssociatedCaptureRecording.h"
#include "association/CaptureClaimOperationIdentity.h"
#include "core/Json.h"
#include "support/SeededRandomSource.h"

namespace lw::test {
namespace {

json::Value heartbeat() {
  return json::parseStrict(R"({"recording_id":"recording_0001","state":"active",
    "lease_expires_at":"2026-12-16T12:02:00Z","server_observed_at":"2026-12-16T12:01:00.500Z"})");
}

json::Value cancellation() {
  return json::parseStrict(R"({"recording_id":"recording_0001","state":"capture_cancelled",
    "cancelled_at":"2026-12-16T12:01:00Z","server_observed_at":"2026-12-16T12:01:01Z",
    "accepted_evidence_retained":true})");
}

json::Value errorBody(const std::string& code) {
  json::Value value = json::Value::object();
  value["code"] = code;
  value["retryable"] = false;
  value["request_id"] = "request_0001";
  return value;
}

TEST(CaptureClaimRecordsTest, HeartbeatAcceptsAndRefusesByItsRules) {
  EXPECT_EQ(CaptureClaimHeartbeat::fromJson(heartbeat()),
            (CaptureClaimHeartbeat{"recording_0001", "2026-12-16T12:02:00Z", "2026-12-16T12:01:00.500Z"}));
  expectDecodeOutcomes<CaptureClaimHeartbeat>(
      heartbeat(),
      {
          {"lease a moment later", [](json::Value& v) { v["lease_expires_at"] = "2026-12-16T12:01:00.501Z"; }, "ok"},
          {"lease equal to the observation",
           [](json::Value& v) { v["lease_expires_at"] = "2026-12-16T12:01:00.500Z"; }, "malformedResponse"},
          {"lease before the observation", [](json::Value& v) { v["lease_expires_at"] = "2026-12-16T12:00:00Z"; },
           "malformedResponse"},
          {"state expired", [](json::Value& v) { v["state"] = "expired"; }, "malformedResponse"},
          {"offset instead of Z", [](json::Value& v) { v["server_observed_at"] = "2026-12-16T12:01:00+00:00"; },
           "malformedResponse"},
          {"short recording id", [](json::Value& v) { v["recording_id"] = "rec_001"; }, "malformedResponse"},
          {"extra key", [](json::Value& v) { v["claim_status"] = "active"; }, "malformedResponse"},
          {"missing key", [](json::Value& v) { v.erase("state"); }, "malformedResponse"},
          {"lease not text", [](json::Value& v) { v["lease_expires_at"] = 1; }, "json.wrongType"},
      });
}

TEST(CaptureClaimRecordsTest, CancellationAcceptsAndRefusesByItsRules) {
  EXPECT_EQ(CaptureClaimCancellation::fromJson(cancellation()),
            (CaptureClaimCancellation{"recording_0001", "2026-12-16T12:01:00Z", "2026-12-16T12:01:01Z"}));
  expectDecodeOutcomes<CaptureClaimCancellation>(
      cancellation(),
      {
          {"evidence not retained", [](json::Value& v) { v["accepted_evidence_retained"] = false; },
           "malformedResponse"},
          {"state cancelled", [](json::Value& v) { v["state"] = "cancelled"; }, "malformedResponse"},
          {"cancelled at no time", [](json::Value& v) { v["cancelled_at"] = "today"; }, "malformedResponse"},
          {"recording id with a slash", [](json::Value& v) { v["recording_id"] = "recording/0001"; },
           "malformedResponse"},
          {"extra key", [](json::Value& v) { v["lease_expires_at"] = "2026-12-16T12:02:00Z"; }, "malformedResponse"},
          {"evidence as text", [](json::Value& v) { v["accepted_evidence_retained"] = "true"; }, "json.wrongType"},
      });
}

TEST(CaptureClaimRecordsTest, ErrorBodyAcceptsAndRefusesByItsRules) {
  expectDecodeOutcomes<CaptureClaimErrorResponse>(
      errorBody("capture_claim_inactive"),
      {
          {"as sent", [](json::Value&) {}, "ok"},
          {"every known code", [](json::Value& v) { v["code"] = "unsupported_client_for_new_recording"; }, "ok"},
          {"retry delay", [](json::Value& v) { v["retry_after_ms"] = 1500; }, "ok"},
          {"null retry delay", [](json::Value& v) { v["retry_after_ms"] = nullptr; }, "ok"},
          {"largest retry delay", [](json::Value& v) { v["retry_after_ms"] = json::kMaxSafeInteger; }, "ok"},
          {"retry delay of 2^53", [](json::Value& v) { v["retry_after_ms"] = json::kMaxSafeInteger + 1; },
           "malformedResponse"},
          {"negative retry delay", [](json::Value& v) { v["retry_after_ms"] = -1; }, "malformedResponse"},
          {"fractional retry delay", [](json::Value& v) { v["retry_after_ms"] = 1.5; }, "json.notAnInteger"},
          {"unknown code", [](json::Value& v) { v["code"] = "quota_exceeded"; }, "malformedResponse"},
          {"continuation flag beside another code", [](json::Value& v) { v["continuation_allowed"] = false; },
           "malformedResponse"},
          {"bad request id", [](json::Value& v) { v["request_id"] = "request 1"; }, "malformedResponse"},
          {"extra key", [](json::Value& v) { v["message"] = "no"; }, "malformedResponse"},
          {"no request id", [](json::Value& v) { v.erase("request_id"); }, "json.missingKey"},
          {"retryable as text", [](json::Value& v) { v["retryable"] = "false"; }, "json.wrongType"},
      });

  json::Value continuation = errorBody("unsupported_client_for_continuation");
  continuation["continuation_allowed"] = false;
  expectDecodeOutcomes<CaptureClaimErrorResponse>(
      continuation,
      {
          {"as sent", [](json::Value&) {}, "ok"},
          {"retryable", [](json::Value& v) { v["retryable"] = true; }, "malformedResponse"},
          {"continuation allowed", [](json::Value& v) { v["continuation_allowed"] = true; }, "malformedResponse"},
          {"continuation null", [](json::Value& v) { v["continuation_allowed"] = nullptr; }, "malformedResponse"},
          {"no continuation flag", [](json::Value& v) { v.erase("continuation_allowed"); }, "malformedResponse"},
          {"with a retry delay", [](json::Value& v) { v["retry_after_ms"] = 10; }, "malformedResponse"},
      });
}

TEST(CaptureClaimRecordsTest, ErrorBodyKeepsADelayOfAtMostFiveMinutes) {
  struct Row {
    json::Value delay;
    std::optional<std::int64_t> kept;
  };
  const std::vector<Row> rows = {
      {nullptr, std::nullopt}, {0, 0}, {1500, 1500}, {300000, 300000}, {300001, 300000}, {json::kMaxSafeInteger, 300000},
  };
  for (const Row& row : rows) {
    json::Value body = errorBody("temporary_unavailable");
    body["retry_after_ms"] = row.delay;
    EXPECT_EQ(CaptureClaimErrorResponse::fromJson(body).retryAfterMilliseconds, row.kept) << row.delay.dump();
  }
  json::Value withoutDelay = errorBody("temporary_unavailable");
  withoutDelay["retryable"] = true;
  EXPECT_EQ(CaptureClaimErrorResponse::fromJson(withoutDelay),
            (CaptureClaimErrorResponse{"temporary_unavailable", true, std::nullopt}));
}

TEST(CaptureClaimRecordsTest, LifecycleFailuresAreExactlyTheElevenCodes) {
  int known = 0;
  for (std::string_view code : CaptureClaimErrorResponse::kCodes) {
    const auto failure = parseCaptureClaimLifecycleFailure(code);
    if (!failure) continue;
    ++known;
    EXPECT_EQ(toString(*failure), code);
  }
  EXPECT_EQ(known, 11);
  for (std::string_view other : {"device_revoked", "temporary_unavailable", "capture_intent_invalid",
                                 "unsupported_client_for_new_recording", "Not_Found", "not_found ", ""}) {
    EXPECT_FALSE(parseCaptureClaimLifecycleFailure(other).has_value()) << other;
  }
}

TEST(CaptureClaimRecordsTest, ProtocolRequestIsTheVersionAlone) {
  EXPECT_EQ(json::canonical(CaptureClaimProtocolRequest{}.toJson()), R"({"protocol_version":2})");
}

TEST(CaptureClaimRecordsTest, IdentityTakesOnlyAValidIdempotencyKey) {
  using Purpose = CaptureClaimOperationIdentity::Purpose;
  struct Row {
    std::string key;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {std::string(22, 'k'), true},         {std::string(128, 'k'), true},       {"key_with-dash_0123456789", true},
      {std::string(21, 'k'), false},        {std::string(129, 'k'), false},      {std::string(21, 'k') + ".", false},
      {std::string(21, 'k') + "=", false},  {std::string(21, 'k') + " ", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(claimOutcomeOf([&] { CaptureClaimOperationIdentity::validated(Purpose::cancel, row.key); }),
              row.accepted ? "ok" : "invalidRequest")
        << row.key;
  }
}

class FailingRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override { throw std::runtime_error("no entropy"); }
};

TEST(CaptureClaimRecordsTest, KeysAreFreshAndAlwaysPassTheIdentityCheck) {
  SeededRandomSource random(7);
  SecureCaptureClaimIdempotencyKeyFactory factory(random);
  std::set<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    const std::string key = factory.makeKey();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(claimOutcomeOf([&] {
                CaptureClaimOperationIdentity::validated(CaptureClaimOperationIdentity::Purpose::heartbeat, key);
              }),
              "ok");
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 64u);

  FailingRandomSource failing;
  SecureCaptureClaimIdempotencyKeyFactory broken(failing);
  EXPECT_EQ(claimOutcomeOf([&] { broken.makeKey(); }), "unknownOutcome");
}

TEST(CaptureClaimRecordsTest, BindingDescriptionHidesBothIds) {
  const AssociatedCaptureBinding binding{"claim_secret_0001", "meeting_secret_0001"};
  const std::string text = description(binding);
  EXPECT_EQ(text, "AssociatedCaptureBinding(captureClaimID: [REDACTED], meetingID: [REDACTED])");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace lw::test
