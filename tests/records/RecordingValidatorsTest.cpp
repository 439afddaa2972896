#include <gtest/gtest.h>

#include <string>

#include "records/RecordingOperationIdentity.h"
#include "records/RecordingValidators.h"
#include "upload_api/DecodeOutcome.h"

namespace lw {
namespace {

using namespace records;
using testing::outcomeOf;

struct TextCase {
  std::string text;
  bool expected;
};

void expectAll(bool (*rule)(std::string_view), const std::vector<TextCase>& cases,
               const char* name) {
  for (const TextCase& c : cases) {
    EXPECT_EQ(rule(c.text), c.expected) << name << "(\"" << c.text << "\")";
  }
}

TEST(RecordingValidators, BoundedIdentifierIsEightTo128IdentifierBytes) {
  expectAll(isBoundedIdentifier,
            {{std::string(7, 'a'), false},
             {std::string(8, 'a'), true},
             {std::string(128, 'Z'), true},
             {std::string(129, 'a'), false},
             {"rec_0001-AB", true},
             {"rec-000\xC3\xA9", false},  // a non-ASCII letter
             {"rec.0001", false},
             {"rec 0001", false},
             {"rec/0001", false},
             {"", false}},
            "isBoundedIdentifier");
}

TEST(RecordingValidators, IdempotencyKeyIsTwentyTwoTo128IdentifierBytes) {
  expectAll(isValidIdempotencyKey,
            {{std::string(21, 'k'), false},
             {std::string(22, 'k'), true},
             {std::string(128, 'k'), true},
             {std::string(129, 'k'), false},
             {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},  // an upper-case UUID
             {"3f2504e0.4f89-41d3-9a0c-0305e82c3301", false}},
            "isValidIdempotencyKey");
}

TEST(RecordingValidators, OperationNameIsOneTo160IdentifierBytes) {
  expectAll(isValidOperationName,
            {{"", false},
             {"create", true},
             {"reupload_authorization", true},
             {std::string(160, 'o'), true},
             {std::string(161, 'o'), false},
             {"part:1", false}},
            "isValidOperationName");
}

TEST(RecordingValidators, BoundedTokenUsesTheAccessTokenClass) {
  EXPECT_FALSE(isBoundedToken(std::string(42, 'a'), 43, 128));
  EXPECT_TRUE(isBoundedToken(std::string(43, 'a'), 43, 128));
  EXPECT_FALSE(isBoundedToken(std::string(42, 'a') + "+", 43, 128));
  EXPECT_TRUE(isBoundedToken(std::string(41, 'a') + "._", 43, 128));
  EXPECT_FALSE(isBoundedToken(std::string(129, 'a'), 43, 128));
  EXPECT_TRUE(isBoundedToken(std::string(512, 'a'), 1, 512));
  EXPECT_FALSE(isBoundedToken(std::string(513, 'a'), 1, 512));
  EXPECT_FALSE(isBoundedToken("", 1, 512));
  EXPECT_FALSE(isBoundedToken("abc/def", 1, 512));
}

TEST(RecordingValidators, CodecTokenAndCharacterClasses) {
  expectAll(isValidCodecToken,
            {{"", false},
             {"aac-lc", true},
             {"mp4a.40+2_x", true},
             {std::string(32, 'c'), true},
             {std::string(33, 'c'), false},
             {"aac lc", false}},
            "isValidCodecToken");
  EXPECT_FALSE(containsNonPrintableASCIICharacter("Europe/Zurich"));
  EXPECT_FALSE(containsNonPrintableASCIICharacter(""));
  EXPECT_FALSE(containsNonPrintableASCIICharacter(" ~"));
  EXPECT_TRUE(containsNonPrintableASCIICharacter("Europe\tZurich"));
  EXPECT_TRUE(containsNonPrintableASCIICharacter("\x7f"));
  EXPECT_FALSE(containsNonBundleIDCharacter("com.example.App-2"));
  EXPECT_TRUE(containsNonBundleIDCharacter("com.example_app"));
  EXPECT_FALSE(containsNonIdentifierCharacter(""));
  EXPECT_FALSE(containsNonIdentifierCharacter("_-"));
  EXPECT_TRUE(containsNonAccessTokenCharacter("a+b"));
  EXPECT_FALSE(containsNonAccessTokenCharacter("a.b_c-d"));
}

TEST(RecordingValidators, Sha256HexIsExactlySixtyFourLowerCaseDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(isLowercaseSHA256Hex(digest));
  EXPECT_TRUE(isLowercaseSHA256Hex(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(65, 'a')));
  EXPECT_FALSE(isLowercaseSHA256Hex(std::string(63, 'a') + "g"));
  EXPECT_TRUE(containsNonLowercaseHexCharacter("0123456789abcdefG"));
}

TEST(RecordingValidators, TimestampsAreRfc3339Utc) {
  expectAll(isRFC3339UTCTimestamp,
            {{"2024-05-01T09:30:00Z", true},
             {"2024-05-01T09:30:00.250Z", true},
             {"2024-05-01T09:30:00.2Z", true},
             {"2024-05-01T09:30:00+00:00", false},
             {"2024-05-01T09:30:00z", false},
             {"2024-05-01 09:30:00Z", false},
             {"2024-05-01T09:30Z", false},
             {"2024-02-30T09:30:00Z", false},
             {"2024-05-01T09:30:00." + std::string(44, '0') + "Z", false},  // 65 bytes
             {"", false}},
            "isRFC3339UTCTimestamp");
  EXPECT_EQ(parseRFC3339UTCTimestamp("2024-05-01T09:30:00.250Z"),
            *parseRFC3339UTCTimestamp("2024-05-01T09:30:00Z") + std::chrono::milliseconds(250));
}

TEST(RecordingValidators, AllowsAllKeysOnlyWhenEveryPresentKeyIsAllowed) {
  EXPECT_TRUE(allowsAllKeys({"kind", "reference"}, {}));
  EXPECT_TRUE(allowsAllKeys({"kind", "reference"}, {"kind"}));
  EXPECT_FALSE(allowsAllKeys({"kind", "reference"}, {"kind", "extra"}));
  // A null value still counts as a present key.
  const json::Value withNull = json::parseStrict(R"({"kind":"ad_hoc","extra":null})");
  json::ObjectMapper mapper(withNull);
  mapper.string("kind");
  mapper.optionalString("reference");
  EXPECT_THROW(mapper.finish(), json::JsonError);
}

TEST(RecordingOperationIdentity, ValidatedChecksIdThenKeyThenOperation) {
  const std::string id = "rec_00000001";
  const std::string key = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const auto identity = RecordingOperationIdentity::validated(id, "finalize", key);
  EXPECT_EQ(identity, (RecordingOperationIdentity{id, "finalize", key}));
  for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"short id", [&] { RecordingOperationIdentity::validated("rec_001", "create", key); }},
           {"short key",
            [&] { RecordingOperationIdentity::validated(id, "create", std::string(21, 'k')); }},
           {"empty operation", [&] { RecordingOperationIdentity::validated(id, "", key); }},
           {"dotted operation",
            [&] { RecordingOperationIdentity::validated(id, "re.process", key); }}}) {
    EXPECT_EQ(outcomeOf(make), "invalidRequest") << name;
  }
}

TEST(RecordingOperationIdentity, StoredFormIsCamelCaseAndKeptAsStored) {
  const RecordingOperationIdentity identity{"rec_00000001", "create",
                                            "3f2504e0-4f89-41d3-9a0c-0305e82c3301"};
  EXPECT_EQ(identity.toJson().dump(),
            R"({"clientRecordingID":"rec_00000001","operation":"create",)"
            R"("idempotencyKey":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})");
  // Extra keys are ignored and nothing is validated: a stored key is never rewritten.
  const auto stored = RecordingOperationIdentity::fromJson(json::parseStrict(
      R"({"clientRecordingID":"x","operation":"create","idempotencyKey":"short","note":1})"));
  EXPECT_EQ(stored, (RecordingOperationIdentity{"x", "create", "short"}));
  EXPECT_EQ(testing::decodeOutcome<RecordingOperationIdentity>(
                R"({"clientRecordingID":"x","operation":"create"})"),
            "json.missingKey");
  EXPECT_EQ(testing::decodeOutcome<RecordingOperationIdentity>(
                R"({"clientRecordingID":"x","operation":"create","idempotencyKey":7})"),
            "json.wrongType");
}

}  // namespace
}  // namespace lw
