#include "spool/SpoolManifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolTestManifest.h"

namespace lw {
namespace {

using Code = SpoolError::Case;
using Json = nlohmann::json;

std::optional<Code> decodeError(const std::string& text) {
  try {
    decodeManifest(text);
    return std::nullopt;
  } catch (const SpoolError& error) {
    return error.errorCase();
  }
}

std::string withTimeZone() {
  SpoolManifest manifest = test::testManifest();
  manifest.startedAt = "2026-03-01T09:15:01Z";
  manifest.startTimeZone = RecordingStartTimeZone{"Europe/Zurich", 60};
  manifest.endedAt = "2026-03-01T10:00:00.125Z";
  manifest.serverRecordingID = "server-rec-0001";
  manifest.partialTracks = std::vector{SpoolTrack::system};
  manifest.parts[1].status = SpoolPartStatus::accepted;
  manifest.acceptedParts = std::vector{SpoolAcknowledgement{
      SpoolTrack::system, 0, manifest.parts[1].plaintextSHA256, "2026-03-01T10:01:00Z"}};
  manifest.finalization = {SpoolFinalizationState::finalized, std::string(64, 'b'),
                           "2026-03-01T10:02:00Z", std::nullopt};
  return encodeManifest(manifest);
}

TEST(SpoolManifest, RoundTripsEveryField) {
  for (const std::string& text : {encodeManifest(test::testManifest()), withTimeZone()}) {
    const SpoolManifest decoded = decodeManifest(text);
    EXPECT_EQ(encodeManifest(decoded), text);
  }
  SpoolManifest manifest = test::testManifest();
  EXPECT_EQ(decodeManifest(encodeManifest(manifest)), manifest);
}

// A commit appends one part to a manifest it holds: the text around the parts and the check of
// the new part alone must give what encoding and validating the whole manifest give.
TEST(SpoolManifest, AnAppendedPartEncodesAndValidatesAsTheWholeManifest) {
  SpoolManifest tricky = test::testManifest();
  tricky.parts.clear();
  tricky.observedTarget.bundleID = "org.parts.app";
  for (const std::string& text : {encodeManifest(test::testManifest()), withTimeZone(),
                                  encodeManifest(tricky)}) {
    const SpoolManifest manifest = decodeManifest(text);
    const auto [before, after] = encodeManifestAroundParts(manifest);
    std::string joined = before;
    for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
      if (i > 0) joined += ',';
      joined += encodeSpoolPart(manifest.parts[i]).dump();
    }
    EXPECT_EQ(joined + after, text);
  }

  const auto validateError = [](const auto& check) -> std::optional<Code> {
    try {
      check();
      return std::nullopt;
    } catch (const SpoolError& error) {
      return error.errorCase();
    }
  };
  const SpoolManifest base = test::testManifest();
  const struct {
    const char* name;
    SpoolPart part;
  } cases[] = {
      {"the next microphone part", test::testPart(SpoolTrack::microphone, 2, 9)},
      {"the next system part", test::testPart(SpoolTrack::system, 1, 9)},
      {"a part listed already", test::testPart(SpoolTrack::microphone, 1, 9)},
      {"a nonce in use", test::testPart(SpoolTrack::microphone, 2, 3)},
      {"a part ahead of its predecessor", test::testPart(SpoolTrack::system, 2, 9)},
      {"a part accepted without acknowledgement",
       [] {
         SpoolPart part = test::testPart(SpoolTrack::microphone, 2, 9);
         part.status = SpoolPartStatus::accepted;
         return part;
       }()},
      {"a part with a wrong size",
       [] {
         SpoolPart part = test::testPart(SpoolTrack::microphone, 2, 9);
         part.cipher.ciphertextByteSize += 1;
         return part;
       }()},
  };
  const SpoolPartIndex index = base.validatedIndex();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SpoolManifest whole = base;
    whole.parts.push_back(testCase.part);
    const auto expected = validateError([&] { whole.validate(); });
    EXPECT_EQ(validateError([&] { SpoolManifest::validateAppendedPart(testCase.part, index); }),
              expected);
    if (expected) continue;
    SpoolPartIndex grown = index;
    grown.add(testCase.part);
    EXPECT_EQ(grown.keys, whole.validatedIndex().keys);
    EXPECT_EQ(grown.nonces, whole.validatedIndex().nonces);
    EXPECT_EQ(grown.partsPerTrack, whole.validatedIndex().partsPerTrack);
  }
}

TEST(SpoolManifest, KeepsAnExplicitNullAssociationAndNeverAddsTheKey) {
  Json document = Json::parse(encodeManifest(test::testManifest()));
  document["association"] = nullptr;
  const SpoolManifest withNull = decodeManifest(document.dump());
  EXPECT_FALSE(withNull.association.has_value());
  EXPECT_TRUE(withNull.associationWasPresent);
  EXPECT_TRUE(Json::parse(encodeManifest(withNull)).at("association").is_null());

  document.erase("association");
  const SpoolManifest without = decodeManifest(document.dump());
  EXPECT_FALSE(without.associationWasPresent);
  EXPECT_FALSE(Json::parse(encodeManifest(without)).contains("association"));
  EXPECT_NE(withNull, without);
}

TEST(SpoolManifest, NullOptionalsReadAsAbsentAndAreOmittedOnWrite) {
  Json document = Json::parse(encodeManifest(test::testManifest()));
  document["started_at"] = nullptr;
  document["server_recording_id"] = nullptr;
  document["partial_tracks"] = nullptr;
  const Json written = Json::parse(encodeManifest(decodeManifest(document.dump())));
  EXPECT_FALSE(written.contains("started_at"));
  EXPECT_FALSE(written.contains("server_recording_id"));
  EXPECT_FALSE(written.contains("partial_tracks"));
}

TEST(SpoolManifest, ReadsUpToTheSizeLimit) {
  const std::string text = encodeManifest(test::testManifest());
  std::string padded = text.substr(0, text.size() - 1);
  padded.append(1'048'576 - text.size(), ' ');
  padded.push_back('}');
  ASSERT_EQ(padded.size(), 1'048'576u);
  EXPECT_EQ(decodeError(padded), std::nullopt);
  padded.insert(padded.begin(), ' ');
  EXPECT_EQ(decodeError(padded), Code::invalidManifest);
}

// Each mutation of a valid document, in the order the reader applies its rules, with the error it
// must give. Where a case breaks two rules, the earlier decides.
TEST(SpoolManifest, RefusesEachMutationWithItsOwnError) {
  const struct {
    const char* name;
    std::function<void(Json&)> mutate;
    std::optional<Code> expected;
  } cases[] = {
      // The key sets.
      {"extra camelCase key", [](Json& d) { d["clientRecordingId"] = "x"; }, Code::invalidManifest},
      {"missing empty gaps", [](Json& d) { d.erase("gaps"); }, Code::invalidManifest},
      {"extra timeline key", [](Json& d) { d["timeline"]["x"] = 1; }, Code::invalidManifest},
      {"null start_time_zone", [](Json& d) { d["start_time_zone"] = nullptr; }, Code::invalidManifest},
      {"null codec", [](Json& d) { d["codec"] = nullptr; }, Code::invalidManifest},
      {"document codec without bitrate", [](Json& d) { d["codec"].erase("bitrate_bps"); }, std::nullopt},
      {"part codec without bitrate", [](Json& d) { d["parts"][0]["codec"].erase("bitrate_bps"); },
       Code::invalidManifest},
      {"part without codec", [](Json& d) { d["parts"][0].erase("codec"); }, std::nullopt},
      {"null part codec", [](Json& d) { d["parts"][0]["codec"] = nullptr; }, Code::invalidManifest},
      {"available timing without epoch", [](Json& d) { d["parts"][0]["timing"].erase("clock_epoch"); },
       Code::invalidManifest},
      {"unavailable timing with an offset",
       [](Json& d) { d["parts"][0]["timing"]["alignment_status"] = "unavailable"; },
       Code::invalidManifest},
      {"unknown alignment", [](Json& d) { d["parts"][0]["timing"]["alignment_status"] = "late"; },
       Code::invalidManifest},
      {"null timing", [](Json& d) { d["parts"][0]["timing"] = nullptr; }, Code::invalidManifest},
      {"extra cipher key", [](Json& d) { d["parts"][0]["cipher"]["iv"] = "x"; }, Code::invalidManifest},
      {"gap without duration_ns", [](Json& d) { d["gaps"][0].erase("duration_ns"); },
       Code::invalidManifest},
      {"null accepted_parts", [](Json& d) { d["accepted_parts"] = nullptr; }, Code::invalidManifest},
      {"empty accepted_parts", [](Json& d) { d["accepted_parts"] = Json::array(); }, std::nullopt},
      {"number in accepted_parts", [](Json& d) { d["accepted_parts"] = Json::array({1}); },
       Code::invalidManifest},
      // Typed decoding.
      {"float sequence", [](Json& d) { d["parts"][0]["sequence"] = 0.0; }, Code::invalidManifest},
      {"capitalised track", [](Json& d) { d["parts"][0]["track"] = "Microphone"; },
       Code::invalidManifest},
      {"unknown status", [](Json& d) { d["parts"][0]["status"] = "sealed"; }, Code::invalidManifest},
      {"time zone offset out of range",
       [](Json& d) {
         d["started_at"] = "2026-03-01T09:15:01Z";
         d["start_time_zone"] = {{"identifier", "UTC"}, {"utc_offset_minutes", 1081}};
       },
       Code::invalidManifest},
      // Validation, rule by rule.
      {"format version", [](Json& d) { d["format_version"] = 3; }, Code::invalidManifest},
      {"format version before a duplicate part",
       [](Json& d) {
         d["format_version"] = 3;
         d["parts"][2]["sequence"] = 0;
       },
       Code::invalidManifest},
      {"timeline clock", [](Json& d) { d["timeline"]["clock"] = "wall"; }, Code::invalidManifest},
      {"short device id", [](Json& d) { d["device_id"] = "dev"; }, Code::invalidManifest},
      {"offset timestamp", [](Json& d) { d["created_at"] = "2026-03-01T09:15:00+00:00"; },
       Code::invalidManifest},
      {"platform", [](Json& d) { d["observed_target"]["platform"] = "linux"; }, Code::invalidManifest},
      {"classification", [](Json& d) { d["observed_target"]["classification"] = "web"; },
       Code::invalidManifest},
      {"started_at without time zone", [](Json& d) { d["started_at"] = "2026-03-01T09:15:01Z"; },
       Code::invalidManifest},
      {"bundle id with a space", [](Json& d) { d["observed_target"]["bundle_id"] = "us zoom"; },
       Code::invalidManifest},
      {"manifest codec of 33 channels", [](Json& d) { d["codec"]["channels"] = 33; },
       Code::invalidManifest},
      {"association id", [](Json& d) { d["association"]["meeting_id"] = "m.1"; }, Code::invalidManifest},
      {"server recording id", [](Json& d) { d["server_recording_id"] = "short"; }, Code::invalidManifest},
      {"partial track twice",
       [](Json& d) { d["partial_tracks"] = Json::array({"system", "system"}); },
       Code::invalidManifest},
      {"part codec of 48 kHz",
       [](Json& d) {
         d["parts"][0]["codec"]["sample_rate_hz"] = 48'000;
         d["parts"][0]["codec"]["bitrate_bps"] = 96'000;
       },
       Code::invalidManifest},
      {"timing start after end", [](Json& d) { d["parts"][0]["timing"]["start_offset_ns"] = 40'000'000'000ULL; },
       Code::invalidManifest},
      {"negative offset", [](Json& d) { d["parts"][0]["offset_ms"] = -1; }, Code::invalidManifest},
      {"offset not the timing's", [](Json& d) { d["parts"][0]["offset_ms"] = 1; }, Code::invalidManifest},
      {"byte size over 8 MiB",
       [](Json& d) {
         d["parts"][0]["byte_size"] = 8'388'609;
         d["parts"][0]["cipher"]["ciphertext_byte_size"] = 8'388'609 + 129 * 16;
       },
       Code::invalidManifest},
      {"upper-case digest",
       [](Json& d) { d["parts"][0]["plaintext_sha256"] = std::string(64, 'A'); },
       Code::invalidManifest},
      {"algorithm", [](Json& d) { d["parts"][0]["cipher"]["algorithm"] = "AES-128-GCM"; },
       Code::invalidManifest},
      {"ciphertext size one short",
       [](Json& d) { d["parts"][0]["cipher"]["ciphertext_byte_size"] = 240'000 + 4 * 16 - 1; },
       Code::invalidManifest},
      {"nonce with padding", [](Json& d) { d["parts"][0]["cipher"]["nonce_b64"] = "AAECAwQFBgcICQ=="; },
       Code::invalidManifest},
      {"duplicate part before reordering", [](Json& d) { d["parts"][2]["sequence"] = 0; },
       Code::duplicatePart},
      {"nonce shared across tracks",
       [](Json& d) { d["parts"][1]["cipher"]["nonce_b64"] = d["parts"][0]["cipher"]["nonce_b64"]; },
       Code::duplicateNonce},
      {"microphone 0 then 2", [](Json& d) { d["parts"][2]["sequence"] = 2; },
       Code::missingOrReorderedPart},
      {"system 1 then 0",
       [](Json& d) {
         d["parts"][1]["sequence"] = 1;
         d["parts"].push_back(d["parts"][1]);
         d["parts"][3]["sequence"] = 0;
         d["parts"][3]["cipher"]["nonce_b64"] = "BBECAwQFBgcICQoL";
       },
       Code::missingOrReorderedPart},
      {"gap of 0 ns", [](Json& d) { d["gaps"][0]["duration_ns"] = 0; }, Code::invalidManifest},
      {"gap milliseconds not floor", [](Json& d) { d["gaps"][0]["duration_ms"] = 2; },
       Code::invalidManifest},
      {"gap reason", [](Json& d) { d["gaps"][0]["reason"] = "lunch"; }, Code::invalidManifest},
      {"acknowledged closed part",
       [](Json& d) {
         d["accepted_parts"] = Json::array({{{"track", "microphone"},
                                             {"sequence", 0},
                                             {"plaintext_sha256", std::string(64, 'a')},
                                             {"accepted_at", "2026-03-01T10:00:00Z"}}});
       },
       Code::invalidManifest},
      {"accepted part without acknowledgement", [](Json& d) { d["parts"][0]["status"] = "accepted"; },
       Code::invalidManifest},
      {"not requested with a digest",
       [](Json& d) { d["finalization"]["local_manifest_sha256"] = std::string(64, 'c'); },
       Code::invalidManifest},
      {"requested without a digest", [](Json& d) { d["finalization"]["state"] = "requested"; },
       Code::invalidManifest},
      {"unknown error code",
       [](Json& d) { d["finalization"]["error_code"] = "gone"; }, Code::invalidManifest},
  };
  const Json valid = Json::parse(encodeManifest(test::testManifest()));
  for (const auto& c : cases) {
    Json document = valid;
    c.mutate(document);
    EXPECT_EQ(decodeError(document.dump()), c.expected) << c.name;
  }
  EXPECT_EQ(decodeError("{"), Code::invalidManifest);
  EXPECT_EQ(decodeError("[]"), Code::invalidManifest);
  EXPECT_EQ(decodeError(R"({"format_version":2,"format_version":2})"), Code::invalidManifest);
}

TEST(SpoolManifest, MediaDuration) {
  SpoolManifest manifest = test::testManifest();
  EXPECT_EQ(manifest.mediaDurationSeconds(), 60);

  manifest.parts = {test::testPart(SpoolTrack::microphone, 0, 1)};
  manifest.parts[0].timing = SpoolPartTiming{SpoolPartTiming::Available{0, 0, 59'999'999'999ULL, 1}};
  manifest.gaps.clear();
  EXPECT_EQ(manifest.mediaDurationSeconds(), 59);

  SpoolGap late = test::testManifest().gaps[0];
  late.startOffsetNanoseconds = 90'000'000'000ULL;
  manifest.gaps = {late};
  EXPECT_EQ(manifest.mediaDurationSeconds(), 90);

  manifest.parts[0].timing = SpoolPartTiming{SpoolPartTiming::Unavailable{1}};
  EXPECT_EQ(manifest.mediaDurationSeconds(), std::nullopt);
  EXPECT_EQ(SpoolManifest{}.mediaDurationSeconds(), std::nullopt);
}

TEST(SpoolManifest, LocalDigestIgnoresWhatChangesAfterSealing) {
  const SpoolManifest sealed = test::testManifest();
  const std::string digest = sealed.localManifestDigest();
  EXPECT_EQ(digest.size(), 64u);

  SpoolManifest later = sealed;
  later.serverRecordingID = "server-rec-0001";
  later.parts[0].status = SpoolPartStatus::accepted;
  later.acceptedParts = std::vector{SpoolAcknowledgement{
      SpoolTrack::microphone, 0, later.parts[0].plaintextSHA256, "2026-03-01T10:01:00Z"}};
  later.finalization = {SpoolFinalizationState::finalized, digest, "2026-03-01T10:02:00Z",
                        std::nullopt};
  EXPECT_EQ(later.localManifestDigest(), digest);

  SpoolManifest changedGap = sealed;
  changedGap.gaps[0].reason = "recovery";
  EXPECT_NE(changedGap.localManifestDigest(), digest);
  SpoolManifest changedCodec = sealed;
  changedCodec.codec->bitrateBps = 64'000;
  EXPECT_NE(changedCodec.localManifestDigest(), digest);

  SpoolManifest invalid = sealed;
  invalid.formatVersion = 1;
  EXPECT_THROW(invalid.localManifestDigest(), SpoolError);
}

TEST(SpoolManifest, TheKeptClosedManifestKeepsItsBytesAndLocalDigest) {
  // Recordings sealed by earlier builds are checked against this digest: a member added to the
  // manifest later must not change it, and the writer must give back the kept document, member
  // for member in its order (the kept file is laid out for reading).
  std::ifstream in(std::filesystem::path(LW_SPOOL_TEST_DATA) / "closed-manifest.json",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const SpoolManifest manifest = decodeManifest(bytes.str());
  EXPECT_EQ(encodeManifest(manifest), OrderedJson::parse(bytes.str()).dump());
  EXPECT_EQ(manifest.localManifestDigest(),
            "8014866c10c8e50af966cf00923720a82a99366525f99669b6ef2b4d189fd829");
}

}  // namespace
}  // namespace lw
