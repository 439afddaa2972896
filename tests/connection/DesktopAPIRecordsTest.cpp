/*
 * Checks how the records exchanged with the desktop API, and the stored credential, are read from
 * and written to JSON, and which error each bad input ends in. The table-driven tests take one
 * valid document, change one thing per row and compare the result as text: "ok", a json error with
 * the key it concerns, or the name of a client error such as malformed_response. Discovery passes
 * through two stages, decoding and then a separate compatibility check. Pairing requests and error
 * bodies refuse unknown keys, while discovery, token pairs, pairing sessions and stored
 * credentials ignore them.
 */
#include "connection/DesktopAPIRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/BoundedErrorResponse.h"
#include "connection/StoredCredential.h"
#include "core/Text.h"
#include "ConnectionOutcome.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::outcomeOf;

// One row of a table: the change made to a valid document and the outcome text it must lead to.
// The name only labels a failure.
struct Mutation {
  std::string name;
  std::function<void(json::Value&)> mutate;
  std::string expected;
};

// Record cannot be deduced from the arguments, so callers name it. The changed document is turned
// back into text before decoding, so each row also passes through the parser, as a real response
// body would.
template <class Record>
void expectOutcomes(const json::Value& valid, const std::vector<Mutation>& cases) {
  for (const Mutation& c : cases) {
    // A fresh copy for each row; without it the changes would pile up and a later row could fail
    // for an earlier row's reason.
    json::Value document = valid;
    c.mutate(document);
    EXPECT_EQ(decodeOutcome<Record>(document.dump()), c.expected) << c.name;
  }
}

// Every value here is acceptable to both the decoder and the compatibility check, so a row that
// changes one value shows the effect of that value alone.
json::Value validDiscovery() {
  return json::Value::parse(R"({
    "deployment_id": "dep_01234567",
    "protocol_version": 2,
    "current_protocol": 2,
    "minimum_protocol_for_new_recordings": 2,
    "minimum_protocol_for_continuation": 1,
    "new_recordings_enabled": true,
    "capabilities": ["pairing", "reupload"],
    "limits": {"max_part_bytes": 1048576, "max_recording_bytes": 2147483648,
               "max_recording_duration_ms": 14400000, "max_concurrent_uploads": 2},
    "server_time": "2026-12-16T08:02:48Z"
  })");
}

TEST(DiscoveryTest, DecodesEveryFieldAndIgnoresUnknownKeys) {
  json::Value document = validDiscovery();
  // Unknown keys are added at the top level and inside limits, since the nested object must be as
  // lenient as the outer one.
  document["banner"] = "welcome";
  document["limits"]["max_parts"] = 9;
  const Discovery discovery = Discovery::fromJson(json::parseStrict(document.dump()));
  EXPECT_EQ(discovery.deploymentID.rawValue, "dep_01234567");
  EXPECT_EQ(discovery.minimumProtocolForContinuation, 1);
  EXPECT_EQ(discovery.capabilities, (std::vector<std::string>{"pairing", "reupload"}));
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so a narrower field would
  // not keep it.
  EXPECT_EQ(discovery.limits.maxRecordingBytes, 2147483648);
  EXPECT_EQ(discovery.serverTime, *text::parseRfc3339("2026-12-16T08:02:48Z"));
}

TEST(DiscoveryTest, RequiresEveryKeyAndABoundedDeploymentIdentifier) {
  // The error names the key nearest to the fault: a missing limit is reported under its own name
  // without "limits", and a bad array element under the array's key without an index. A null in a
  // required field is a wrong type, not a missing key, and 2.5 is a number but not an integer. The
  // id with a dot is long enough, so the dot alone causes its refusal.
  expectOutcomes<Discovery>(
      validDiscovery(),
      {
          {"no server time", [](json::Value& d) { d.erase("server_time"); },
           "json.missingKey:server_time"},
          {"no limit", [](json::Value& d) { d["limits"].erase("max_concurrent_uploads"); },
           "json.missingKey:max_concurrent_uploads"},
          {"null flag", [](json::Value& d) { d["new_recordings_enabled"] = nullptr; },
           "json.wrongType:new_recordings_enabled"},
          {"capability not text", [](json::Value& d) { d["capabilities"].push_back(3); },
           "json.wrongType:capabilities"},
          {"fractional version", [](json::Value& d) { d["protocol_version"] = 2.5; },
           "json.notAnInteger:protocol_version"},
          {"7-character deployment id", [](json::Value& d) { d["deployment_id"] = "dep_012"; },
           "invalid_deployment_identity"},
          {"deployment id with a dot", [](json::Value& d) { d["deployment_id"] = "dep.01234567"; },
           "invalid_deployment_identity"},
          {"offset instead of Z",
           [](json::Value& d) { d["server_time"] = "2026-12-16T08:02:48+00:00"; },
           "json.invalidValue:server_time"},
      });
}

// Protocol 2 must be both the served and the current version, and continuation may require at most
// 2. Each limit must be at least 1. Being unable to start new recordings, whether because they are
// switched off or because they need protocol 3, does not make a deployment incompatible.
TEST(DiscoveryTest, IsCompatibleOnlyWithProtocolTwoPairingAndPositiveLimits) {
  const std::vector<Mutation> cases = {
      {"as served", [](json::Value&) {}, "ok"},
      {"new recordings disabled", [](json::Value& d) { d["new_recordings_enabled"] = false; },
       "ok"},
      {"continuation from 2", [](json::Value& d) { d["minimum_protocol_for_continuation"] = 2; },
       "ok"},
      {"new recordings need 3",
       [](json::Value& d) { d["minimum_protocol_for_new_recordings"] = 3; }, "ok"},
      {"continuation needs 3",
       [](json::Value& d) { d["minimum_protocol_for_continuation"] = 3; },
       "incompatible_deployment"},
      {"protocol 3", [](json::Value& d) { d["protocol_version"] = 3; }, "incompatible_deployment"},
      {"current protocol 1", [](json::Value& d) { d["current_protocol"] = 1; },
       "incompatible_deployment"},
      {"no pairing", [](json::Value& d) { d["capabilities"] = {"reupload"}; },
       "incompatible_deployment"},
      {"part limit 0", [](json::Value& d) { d["limits"]["max_part_bytes"] = 0; },
       "incompatible_deployment"},
      {"recording limit negative", [](json::Value& d) { d["limits"]["max_recording_bytes"] = -1; },
       "incompatible_deployment"},
      {"duration limit 0", [](json::Value& d) { d["limits"]["max_recording_duration_ms"] = 0; },
       "incompatible_deployment"},
      {"no concurrent upload", [](json::Value& d) { d["limits"]["max_concurrent_uploads"] = 0; },
       "incompatible_deployment"},
  };
  for (const Mutation& c : cases) {
    json::Value document = validDiscovery();
    c.mutate(document);
    // Decoding stands outside outcomeOf, so it has to succeed in every row. A limit of 0 or -1 is
    // a well-formed integer to the decoder and is turned away only by checkCompatibility.
    const Discovery discovery = Discovery::fromJson(document);
    EXPECT_EQ(outcomeOf([&] { discovery.checkCompatibility(); }), c.expected) << c.name;
  }
}

// The accepted form is narrower than RFC 3339 allows: "+00:00" names the same instant as "Z" and
// is still refused, as are a lower-case z and a space in place of the T. 30 February has the right
// shape but is no real date. The second argument is the key name that appears in the error.
TEST(DesktopAPIDateTest, AcceptsOnlyUpperCaseZuluWithOrWithoutFraction) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-16T08:02:48Z", "ok"},
      {"2026-12-16T08:02:48.123456Z", "ok"},
      {"2026-12-16T08:02:48+00:00", "json.invalidValue:at"},
      {"2026-12-16T08:02:48z", "json.invalidValue:at"},
      {"2026-12-16 08:02:48Z", "json.invalidValue:at"},
      {"2026-02-30T08:02:48Z", "json.invalidValue:at"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcomeOf([&] { decodeRFC3339UTCDate(json::Value(text), "at"); }), expected)
        << text;
  }
  // A number is refused by type before any date parsing, hence a different error from the one for
  // bad text.
  EXPECT_EQ(outcomeOf([] { decodeRFC3339UTCDate(json::Value(1765872168), "at"); }),
            "json.wrongType:at");
  // Subtracting the two instants shows that the fraction is kept: .5 must come out as 500
  // milliseconds and not be cut to the whole second.
  EXPECT_EQ(decodeRFC3339UTCDate(json::Value("2026-12-16T08:02:48.5Z"), "at") -
                decodeRFC3339UTCDate(json::Value("2026-12-16T08:02:48Z"), "at"),
            std::chrono::milliseconds(500));
}

// The refresh token deliberately contains characters such as / and =, while the access token keeps
// to a narrower set.
json::Value validTokenPair() {
  return json::Value::parse(R"({
    "access_token": "at.eyJhbGciOi_J-IUzI1NiJ9",
    "access_token_expires_at": "2026-12-16T09:02:48Z",
    "refresh_token": "rt/anything+goes=",
    "device_id": "device_0123456789",
    "deployment_id": "dep_01234567",
    "scopes": ["recordings:write"]
  })");
}

TEST(TokenPairTest, DecodesLenientlyButOnlyTokensAndDeviceIdsSafeForHeadersAndFiles) {
  json::Value document = validTokenPair();
  document["token_type"] = "bearer";
  const TokenPair pair = TokenPair::fromJson(json::parseStrict(document.dump()));
  EXPECT_EQ(pair.accessToken, "at.eyJhbGciOi_J-IUzI1NiJ9");
  // The refresh token comes back unchanged, slash, plus and equals sign included. The character
  // rules tested below apply to the access token and the device id.
  EXPECT_EQ(pair.refreshToken, "rt/anything+goes=");
  EXPECT_EQ(pair.deviceID, "device_0123456789");
  EXPECT_EQ(pair.scopes, std::vector<std::string>{"recordings:write"});

  // The access token may be 1 to 512 bytes long and may hold neither spaces nor line breaks; a
  // line break inside it could start a new header line. The device id may not contain a slash,
  // which would change a path built from it. These failures give malformed_response, whereas a bad
  // deployment id keeps its own error, as it does in discovery.
  expectOutcomes<TokenPair>(
      validTokenPair(),
      {
          {"no scopes", [](json::Value& d) { d.erase("scopes"); }, "json.missingKey:scopes"},
          {"no refresh token", [](json::Value& d) { d.erase("refresh_token"); },
           "json.missingKey:refresh_token"},
          {"lower-case z", [](json::Value& d) { d["access_token_expires_at"] = "2026-12-16T09:02:48z"; },
           "json.invalidValue:access_token_expires_at"},
          {"deployment id too short", [](json::Value& d) { d["deployment_id"] = "dep"; },
           "invalid_deployment_identity"},
          {"header injection",
           [](json::Value& d) { d["access_token"] = "abc\r\nX-Evil: 1"; }, "malformed_response"},
          {"token with a space", [](json::Value& d) { d["access_token"] = "Bearer abc"; },
           "malformed_response"},
          {"empty token", [](json::Value& d) { d["access_token"] = ""; }, "malformed_response"},
          {"token of 512 bytes", [](json::Value& d) { d["access_token"] = std::string(512, 'a'); },
           "ok"},
          {"token of 513 bytes", [](json::Value& d) { d["access_token"] = std::string(513, 'a'); },
           "malformed_response"},
          {"device id with a slash", [](json::Value& d) { d["device_id"] = "../../etc/passwd"; },
           "malformed_response"},
          {"device id too short", [](json::Value& d) { d["device_id"] = "dev_1"; },
           "malformed_response"},
      });
}

// The poll_interval in the sample is not one of the three keys, and its presence must not disturb
// decoding.
TEST(PairingSessionTest, RequiresItsThreeKeysAndAnAbsoluteAuthorizationURL) {
  const json::Value valid = json::Value::parse(R"({
    "pairing_session_id": "ps_0123456789",
    "authorization_url": "https://lw.example.com/pair?session=ps_0123456789",
    "expires_at": "2026-12-16T08:12:48.250Z",
    "poll_interval": 5
  })");
  const PairingSession session = PairingSession::fromJson(valid);
  EXPECT_EQ(session.authorizationURL, "https://lw.example.com/pair?session=ps_0123456789");
  // The expiry carries a fraction of .250, so a decoder that dropped fractions would be 250 ms
  // early and fail here.
  EXPECT_EQ(session.expiresAt, *text::parseRfc3339("2026-12-16T08:12:48.250Z"));

  // The last URL is absolute and would pass without its trailing line break, so that row proves
  // the text is refused and not trimmed.
  expectOutcomes<PairingSession>(
      valid, {
                 {"no expiry", [](json::Value& d) { d.erase("expires_at"); },
                  "json.missingKey:expires_at"},
                 {"relative URL", [](json::Value& d) { d["authorization_url"] = "/pair"; },
                  "json.invalidValue:authorization_url"},
                 {"URL with a line break",
                  [](json::Value& d) { d["authorization_url"] = "https://a.example/\n"; },
                  "json.invalidValue:authorization_url"},
             });
}

// 43 characters, a length the decoder accepts; the table further down shows 44 being refused.
const std::string kSecret(43, 's');

TEST(PairingSessionRequestTest, WritesOptionalKeysOnlyWhenPresentAndReadsItBack) {
  PairingSessionRequest request{
      .protocolVersion = 2,
      .appVersion = "0.1.0",
      .osVersion = "Linux 6.1.0",
      .deviceName = "studio",
      .pkceChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
      .state = std::string(43, 'x'),
      .installationSecret = std::nullopt,
      .reconnectDeviceID = std::nullopt,
  };
  // An unset optional must leave its key out altogether and not write a null, so six fields give
  // six keys. The round trip then goes through canonical text and the strict parser before
  // comparing.
  const json::Value bare = request.toJson();
  EXPECT_EQ(bare.size(), 6U);
  EXPECT_FALSE(bare.contains("installation_secret"));
  EXPECT_FALSE(bare.contains("reconnect_device_id"));
  EXPECT_EQ(PairingSessionRequest::fromJson(json::parseStrict(json::canonical(bare))), request);

  // Both optionals are set together because a reconnect id without an installation secret would be
  // refused when read back.
  request.installationSecret = kSecret;
  request.reconnectDeviceID = "device_0123456789";
  const json::Value full = request.toJson();
  EXPECT_EQ(full.size(), 8U);
  EXPECT_EQ(PairingSessionRequest::fromJson(json::parseStrict(json::canonical(full))), request);
}

TEST(PairingSessionRequestTest, DecodesStrictly) {
  // The one-character challenge and state are accepted in the rows that end in "ok", so this
  // decoder does not check their lengths.
  const json::Value valid = json::Value::parse(R"({
    "protocol_version": 2, "app_version": "0.1.0", "os_version": "Linux 6.1.0",
    "device_name": "studio", "pkce_challenge": "c", "state": "s"
  })");
  // An unknown key is an error here, reported as malformed_response. A secret may come alone, but
  // a reconnect id needs a secret beside it. The secret with a dot is 42 + 1 = 43 characters long,
  // so its length is right and only the dot is at fault.
  expectOutcomes<PairingSessionRequest>(
      valid,
      {
          {"extra key", [](json::Value& d) { d["platform"] = "linux"; }, "malformed_response"},
          {"secret alone", [](json::Value& d) { d["installation_secret"] = kSecret; }, "ok"},
          {"null optionals",
           [](json::Value& d) {
             // An explicit null counts as an absent key, for each of the two optionals.
             d["installation_secret"] = nullptr;
             d["reconnect_device_id"] = nullptr;
           },
           "ok"},
          {"reconnect without secret",
           [](json::Value& d) { d["reconnect_device_id"] = "device_0123456789"; },
           "malformed_response"},
          {"secret of 44",
           [](json::Value& d) { d["installation_secret"] = std::string(44, 's'); },
           "malformed_response"},
          {"secret with a dot",
           [](json::Value& d) { d["installation_secret"] = std::string(42, 's') + "."; },
           "malformed_response"},
          {"reconnect id too short",
           [](json::Value& d) {
             // With a valid secret present the rule that a reconnect id needs one is met, which
             // leaves the short id as the only reason for refusal.
             d["installation_secret"] = kSecret;
             d["reconnect_device_id"] = "dev";
           },
           "malformed_response"},
          {"no state", [](json::Value& d) { d.erase("state"); }, "json.missingKey:state"},
          {"version as text", [](json::Value& d) { d["protocol_version"] = "2"; },
           "json.wrongType:protocol_version"},
      });
}

// Credentials outlive the program run that wrote them, so the reader must also accept an item with
// fewer keys than are written today.
TEST(StoredCredentialTest, RoundTripsAndReadsOlderCredentials) {
  const StoredCredential full{
      .protocolVersion = 2,
      .deploymentURL = "https://lw.example.com/",
      .refreshToken = "rt_secret",
      .deviceID = "device_0123456789",
      .deploymentID = DeploymentID{"dep_01234567"},
      .pendingRefreshIdempotencyKey = std::string(43, 'k'),
  };
  EXPECT_EQ(StoredCredential::fromJson(json::parseStrict(json::canonical(full.toJson()))), full);

  StoredCredential bare = full;
  bare.deploymentID.reset();
  bare.pendingRefreshIdempotencyKey.reset();
  // The four that remain are the protocol version, the address, the refresh token and the device
  // id. Unset optionals write no key.
  EXPECT_EQ(bare.toJson().size(), 4U);
  EXPECT_EQ(StoredCredential::fromJson(bare.toJson()), bare);

  const StoredCredential legacy = StoredCredential::fromJson(json::Value::parse(
      R"({"deploymentURL":"https://lw.example.com/","refreshToken":"r","deviceID":"d",
          "label":"ignored"})"));
  // A missing protocolVersion reads as 1, not as the current 2, so an old credential is not
  // mistaken for a new one. The unknown label is skipped.
  EXPECT_EQ(legacy.protocolVersion, 1);
  EXPECT_FALSE(legacy.deploymentID);

  // A null deployment id is the same as none, but an invalid one fails the whole credential
  // instead of being dropped. That keeps a damaged id from passing for an older credential that
  // never had one.
  expectOutcomes<StoredCredential>(
      full.toJson(),
      {
          {"no refresh token", [](json::Value& d) { d.erase("refreshToken"); },
           "json.missingKey:refreshToken"},
          {"no address", [](json::Value& d) { d.erase("deploymentURL"); },
           "json.missingKey:deploymentURL"},
          {"bad deployment id", [](json::Value& d) { d["deploymentID"] = "dep.1234567"; },
           "invalid_deployment_identity"},
          {"null deployment id", [](json::Value& d) { d["deploymentID"] = nullptr; }, "ok"},
      });
}

json::Value validErrorBody() {
  return json::Value::parse(
      R"({"code":"temporary_unavailable","retryable":true,"request_id":"req_01234567",
          "retry_after_ms":1500})");
}

TEST(BoundedErrorResponseTest, DecodesTheRetryDelay) {
  EXPECT_EQ(BoundedErrorResponse::fromJson(validErrorBody()),
            (BoundedErrorResponse{.code = "temporary_unavailable",
                                  .retryable = true,
                                  .requestID = "req_01234567",
                                  .retryAfterMs = 1500}));
  // The delay is the one optional key of this body. Without it the field is empty, which is
  // different from a delay of 0.
  json::Value withoutDelay = validErrorBody();
  withoutDelay.erase("retry_after_ms");
  EXPECT_EQ(BoundedErrorResponse::fromJson(withoutDelay).retryAfterMs, std::nullopt);
}

// The one being shifted must be 64 bits wide; shifting a plain int by 53 would be undefined where
// int has 32 bits. Doubles represent every integer up to this value exactly, but not every one
// beyond it.
constexpr std::int64_t kTwoTo53 = std::int64_t{1} << 53;

// The bounds are tried on both sides. A delay may run from 0 to 2^53 - 1, so 9007199254740991
// passes and 9007199254740992 does not; null counts as absent. A code may have 1 to 128
// characters, and a 7-character request id is too short. An extra key is named in the error here,
// unlike in the pairing request, which reports only malformed_response.
TEST(BoundedErrorResponseTest, RefusesUnknownKeysAndOutOfBoundsValues) {
  expectOutcomes<BoundedErrorResponse>(
      validErrorBody(),
      {
          {"extra message", [](json::Value& d) { d["message"] = "try later"; },
           "json.unexpectedKey:message"},
          {"delay 2^53 - 1", [](json::Value& d) { d["retry_after_ms"] = kTwoTo53 - 1; }, "ok"},
          {"delay 0", [](json::Value& d) { d["retry_after_ms"] = 0; }, "ok"},
          {"delay null", [](json::Value& d) { d["retry_after_ms"] = nullptr; }, "ok"},
          {"delay 2^53", [](json::Value& d) { d["retry_after_ms"] = kTwoTo53; },
           "json.invalidValue:retry_after_ms"},
          {"delay -1", [](json::Value& d) { d["retry_after_ms"] = -1; },
           "json.invalidValue:retry_after_ms"},
          {"delay fractional", [](json::Value& d) { d["retry_after_ms"] = 1.5; },
           "json.notAnInteger:retry_after_ms"},
          {"code of 128", [](json::Value& d) { d["code"] = std::string(128, 'c'); }, "ok"},
          {"code of 129", [](json::Value& d) { d["code"] = std::string(129, 'c'); },
           "json.invalidValue:code"},
          {"empty code", [](json::Value& d) { d["code"] = ""; }, "json.invalidValue:code"},
          {"request id of 7", [](json::Value& d) { d["request_id"] = "req_012"; },
           "json.invalidValue:request_id"},
          {"no retryable", [](json::Value& d) { d.erase("retryable"); },
           "json.missingKey:retryable"},
          {"retryable as text", [](json::Value& d) { d["retryable"] = "yes"; },
           "json.wrongType:retryable"},
      });
}

}  // namespace
}  // namespace lw
