/*
 * Exercises the decoding of reprocess and reupload answers, the checks that bind a reupload
 * authorization to one recording, and the choice of local spool parts that it asks for. Builder
 * functions give one valid JSON answer, and each table row applies a single change and names the
 * outcome expected, either "ok" or an error code. The authorization tests follow the order of use:
 * decode the answer, validate it against the expected recording id and digest, then match its
 * required parts against a spool manifest. The constants are shared by the builders and the
 * validate calls, so the unchanged answer passes.
 */
#include <gtest/gtest.h>

#include <string>

#include "DecodeOutcome.h"
#include "RecordFixtures.h"
#include "records/RecordingValidators.h"
#include "upload_api/RecordingReprocess.h"
#include "upload_api/RecordingReupload.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::expectOutcomes;
using testing::outcomeOf;
using testing::withDuplicateKey;

using testing::kManifestCodec;

const std::string kFinalizeDigest(64, 'c');
// 43 characters, 40 letters plus three marks, which is the shortest length that validate accepts.
// The marks show that dot, hyphen and underscore are allowed, while the table below refuses plus
// and slash.
const std::string kSecret = std::string(40, 's') + ".-_";

json::Value reprocessAnswer() {
  return json::parseStrict(R"({"recording_id":"srv_00000001","attempt":{"attempt_id":"att_00000001",
    "version":2,"state":"queued","created_at":"2024-05-01T09:30:00Z",
    "updated_at":"2024-05-01T09:30:00Z","pipeline_revision":"r1"},
    "server_observed_at":"2024-05-01T09:30:00Z"})");
}

// The outer record ignores keys it does not know, but the attempt nested in it refuses them. Wrong
// JSON shapes report a json.* code, and well-typed values outside the accepted set or range report
// malformedResponse. Since kMaxWireInteger + 1 is 2^53, the largest integer allowed is 2^53 - 1. A
// version of 2.0 is refused although it is whole, because the check looks at how the number is
// held.
TEST(RecordingReprocessResponse, LenientRecordWithAStrictAttempt) {
  const auto response = RecordingReprocessResponse::fromJson(reprocessAnswer());
  EXPECT_EQ(response.attempt.version, 2);
  EXPECT_EQ(RecordingReprocessResponse::fromJson(records::toValue(response.toJson())), response);
  expectOutcomes<RecordingReprocessResponse>(
      reprocessAnswer(),
      {
          {"unknown key is ignored", [](json::Value& v) { v["queue_position"] = 3; }, "ok"},
          {"missing key", [](json::Value& v) { v.erase("server_observed_at"); }, "json.missingKey"},
          {"wrong type", [](json::Value& v) { v["recording_id"] = nullptr; }, "json.wrongType"},
          {"attempt unknown key", [](json::Value& v) { v["attempt"]["eta"] = 1; },
           "malformedResponse"},
          {"attempt version 2^53",
           [](json::Value& v) { v["attempt"]["version"] = records::kMaxWireInteger + 1; },
           "malformedResponse"},
          {"attempt float version", [](json::Value& v) { v["attempt"]["version"] = 2.0; },
           "json.notAnInteger"},
          {"attempt unknown state", [](json::Value& v) { v["attempt"]["state"] = "waiting"; },
           "malformedResponse"},
      });
  // Assigning through v[...] would overwrite a key rather than repeat it, so the duplicate is made
  // by a separate helper instead of a table row.
  EXPECT_EQ(
      decodeOutcome<RecordingReprocessResponse>(withDuplicateKey(reprocessAnswer(), "attempt")),
      "json.duplicateKey");
  EXPECT_EQ(RecordingReprocessRequest{}.toJson().dump(), R"({"protocol_version":2})");
}

// Its rate of 16000 differs from the 8000 that the matching test gives to parts[2], which is what
// makes it the wrong codec for that part.
const RecordingCodec kReuploadCodec{"m4a", "aac-lc", 16000, 1};

// Sets only track, sequence and offset and leaves the rest to the shared fixture. Offsets step by
// 30000 ms, so sequence 2 starts at 60000.
SpoolPart storedPart(SpoolTrack track, std::int64_t sequence) {
  SpoolPart part = testing::storedPart();
  part.track = track;
  part.sequence = sequence;
  part.offsetMilliseconds = sequence * 30000;
  return part;
}

// The manifest codec is only a fallback here: a part that has its own codec keeps it, so
// describing parts[2] in the matching test yields 8000 and not 16000.
RecordingPartMetadata describe(const SpoolPart& part) {
  return RecordingPartMetadata::fromSpoolPart(part, kManifestCodec);
}

// Expires one second after the server's observation time, so it validates unchanged. The required
// part is produced by the real encoder, which keeps its keys in step with RecordingPartMetadata.
json::Value authorizationAnswer() {
  json::Value answer = json::parseStrict(R"({"recording_id":"srv_00000001",
    "reupload_authorization_id":"auth_00000001","reupload_secret":")" +
                                         kSecret + R"(",
    "canonical_finalize_sha256":")" + kFinalizeDigest +
                                         R"(",
    "expires_at":"2024-05-01T10:00:01Z","server_observed_at":"2024-05-01T10:00:00Z"})");
  answer["required_parts"] = json::Value::array();
  answer["required_parts"].push_back(
      records::toValue(describe(storedPart(SpoolTrack::system, 2)).toJson()));
  return answer;
}

// Leniency stops at the outer record here too. A bad value inside a required part reports
// invalidRequest, not the malformedResponse that a bad attempt gives, and an unknown track reports
// json.invalidValue.
TEST(RecordingReuploadAuthorization, LenientRecordWithStrictParts) {
  const auto authorization = RecordingReuploadAuthorization::fromJson(authorizationAnswer());
  ASSERT_EQ(authorization.requiredParts.size(), 1u);
  EXPECT_EQ(authorization.requiredParts[0], describe(storedPart(SpoolTrack::system, 2)));
  expectOutcomes<RecordingReuploadAuthorization>(
      authorizationAnswer(),
      {
          {"unknown key is ignored", [](json::Value& v) { v["max_parts"] = 10; }, "ok"},
          {"missing key", [](json::Value& v) { v.erase("expires_at"); }, "json.missingKey"},
          {"wrong type", [](json::Value& v) { v["required_parts"] = "all"; }, "json.wrongType"},
          {"part with an extra key", [](json::Value& v) { v["required_parts"][0]["why"] = 1; },
           "invalidRequest"},
          {"part sequence 2^53",
           [](json::Value& v) {
             v["required_parts"][0]["sequence"] = records::kMaxWireInteger + 1;
           },
           "invalidRequest"},
          {"part float sequence", [](json::Value& v) { v["required_parts"][0]["sequence"] = 2.0; },
           "json.notAnInteger"},
          {"part unknown track", [](json::Value& v) { v["required_parts"][0]["track"] = "video"; },
           "json.invalidValue"},
      });
  EXPECT_EQ(decodeOutcome<RecordingReuploadAuthorization>(
                withDuplicateKey(authorizationAnswer(), "reupload_secret")),
            "json.duplicateKey");
}

// Both times come from the answer, so these fixed dates give the same result on any day. Expiry
// must be strictly later than observation: equal is refused, one millisecond later passes. That
// row also rules out comparing text, since "10:00:00.001Z" sorts before "10:00:00Z".
TEST(RecordingReuploadAuthorization, ValidateJudgesTheAnswerAgainstTheServersOwnClock) {
  using Change = std::function<void(RecordingReuploadAuthorization&)>;
  // The secret may have 43 to 512 characters. The plus and slash rows use 44, so the character
  // alone is the cause of refusal. The local expiry row names the same instant as 10:00:01Z and is
  // refused for its offset form.
  const std::vector<std::tuple<std::string, Change, std::string>> cases = {
      {"one second after observation", [](auto&) {}, "ok"},
      {"expires when observed", [](auto& a) { a.expiresAt = a.serverObservedAt; },
       "malformedResponse"},
      {"expires before observed", [](auto& a) { a.expiresAt = "2024-05-01T09:59:59.999Z"; },
       "malformedResponse"},
      {"expires a millisecond later", [](auto& a) { a.expiresAt = "2024-05-01T10:00:00.001Z"; },
       "ok"},
      {"another recording", [](auto& a) { a.recordingID = "srv_00000002"; }, "malformedResponse"},
      {"another digest", [](auto& a) { a.canonicalFinalizeSHA256 = std::string(64, 'd'); },
       "malformedResponse"},
      {"short authorization id", [](auto& a) { a.reuploadAuthorizationID = "auth_01"; },
       "malformedResponse"},
      {"secret of 42", [](auto& a) { a.reuploadSecret = std::string(42, 's'); },
       "malformedResponse"},
      {"secret of 43", [](auto& a) { a.reuploadSecret = std::string(43, 's'); }, "ok"},
      {"secret of 512", [](auto& a) { a.reuploadSecret = std::string(512, 's'); }, "ok"},
      {"secret of 513", [](auto& a) { a.reuploadSecret = std::string(513, 's'); },
       "malformedResponse"},
      {"secret with +", [](auto& a) { a.reuploadSecret = std::string(43, 's') + "+"; },
       "malformedResponse"},
      {"secret with /", [](auto& a) { a.reuploadSecret = std::string(43, 's') + "/"; },
       "malformedResponse"},
      {"no parts", [](auto& a) { a.requiredParts.clear(); }, "malformedResponse"},
      {"local expiry time", [](auto& a) { a.expiresAt = "2024-05-01T12:00:01+02:00"; },
       "malformedResponse"},
      {"bad observation time", [](auto& a) { a.serverObservedAt = "now"; }, "malformedResponse"},
  };
  for (const auto& [name, change, expected] : cases) {
    // Decoded anew for every row so that one row's change cannot reach the next.
    auto authorization = RecordingReuploadAuthorization::fromJson(authorizationAnswer());
    change(authorization);
    EXPECT_EQ(outcomeOf([&] { authorization.validate("srv_00000001", kFinalizeDigest); }), expected)
        << name;
  }
}

// The wrong recording id forces validate to throw while the secret is still held in the object.
// FAIL records a failure and returns rather than throwing, so the catch below cannot hide it.
TEST(RecordingReuploadAuthorization, ErrorsNeverCarryTheSecret) {
  auto authorization = RecordingReuploadAuthorization::fromJson(authorizationAnswer());
  authorization.recordingID = "srv_00000002";
  try {
    authorization.validate("srv_00000001", kFinalizeDigest);
    FAIL() << "validate accepted another recording";
  } catch (const RecordingUploadError& error) {
    EXPECT_EQ(std::string(error.what()).find(kSecret), std::string::npos);
  }
}

TEST(ReuploadRequiredParts, MatchesEveryRequiredPartExactlyInTheServersOrder) {
  SpoolManifest manifest;
  manifest.codec = kManifestCodec;
  // Later rows refer to these by index: 0 and 1 are microphone 0 and 1, and 2 to 4 are system 0 to
  // 2.
  manifest.parts = {storedPart(SpoolTrack::microphone, 0), storedPart(SpoolTrack::microphone, 1),
                    storedPart(SpoolTrack::system, 0), storedPart(SpoolTrack::system, 1),
                    storedPart(SpoolTrack::system, 2)};
  // A part with its own codec is described with that codec.
  manifest.parts[2].codec = SpoolCodec{"m4a", "aac-lc", 8000, 1, 16000};

  RecordingReuploadAuthorization authorization;
  // Asks for indexes 4, 0 and 2, so a result in manifest order would fail. The last one needs no
  // fallback codec because parts[2] has its own.
  authorization.requiredParts = {
      describe(manifest.parts[4]), describe(manifest.parts[0]),
      RecordingPartMetadata::fromSpoolPart(manifest.parts[2], std::nullopt)};
  EXPECT_EQ(reuploadRequiredParts(manifest, authorization),
            (std::vector<SpoolPart>{manifest.parts[4], manifest.parts[0], manifest.parts[2]}));

  using Change = std::function<void(SpoolManifest&, RecordingReuploadAuthorization&)>;
  // One bad entry refuses the whole request, and no shorter list of the parts that did match is
  // returned.
  const std::vector<std::pair<std::string, Change>> refused = {
      {"manifest without codec", [](auto& m, auto&) { m.codec.reset(); }},
      {"part asked twice",
       [](auto& m, auto& a) {
         // Each entry matches a held part by itself, so only the repetition is refused.
         a.requiredParts = {describe(m.parts[1]), describe(m.parts[1])};
       }},
      {"part not held",
       [](auto& m, auto& a) {
         SpoolPart missing = storedPart(SpoolTrack::system, 3);
         a.requiredParts = {describe(m.parts[0]), describe(missing)};
       }},
      {"another channel count",
       [](auto& m, auto& a) {
         // Track, sequence and digest still agree, which shows that a part must match in its codec
         // as well.
         RecordingPartMetadata wrong = describe(m.parts[1]);
         wrong.codec.channels = 2;
         a.requiredParts = {wrong};
       }},
      {"manifest codec where the part has its own",
       [](auto& m, auto& a) {
         RecordingPartMetadata withManifestCodec = describe(m.parts[2]);
         withManifestCodec.codec = kReuploadCodec;
         a.requiredParts = {withManifestCodec};
       }},
      {"local part that cannot be described",
       [](auto& m, auto& a) {
         // The expected entry is built from parts[0] and moved to sequence 1, because describing
         // the altered part here would fail outside outcomeOf and end the test.
         m.parts[1].plaintextSHA256 = std::string(64, 'A');
         RecordingPartMetadata required = describe(m.parts[0]);
         required.sequence = 1;
         required.offsetMilliseconds = 30000;
         a.requiredParts = {required};
       }},
  };
  for (const auto& [name, change] : refused) {
    SpoolManifest changedManifest = manifest;
    RecordingReuploadAuthorization changedAuthorization = authorization;
    change(changedManifest, changedAuthorization);
    EXPECT_EQ(outcomeOf([&] { reuploadRequiredParts(changedManifest, changedAuthorization); }),
              "invalidRequest")
        << name;
  }
  // Asking for nothing gives an empty list and no error. Refusing an authorization without parts
  // is the job of validate.
  EXPECT_TRUE(reuploadRequiredParts(manifest, RecordingReuploadAuthorization{}).empty());
}

TEST(RecordingReuploadAuthorizationRequest, EncodesTheDigestItAsksAbout) {
  EXPECT_EQ((RecordingReuploadAuthorizationRequest{2, kFinalizeDigest}).toJson().dump(),
            R"({"protocol_version":2,"canonical_finalize_sha256":")" + kFinalizeDigest + R"("})");
}

}  // namespace
}  // namespace lw
