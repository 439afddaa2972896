/*
 * Checks the metadata sent for one recording part, its codec, the idempotency keys derived from it
 * and the acknowledgement that comes back. Metadata is either decoded from JSON or built from a
 * stored spool part, and both routes apply the same limits and the same match between milliseconds
 * and nanoseconds. The JSON helpers supply valid objects, and the tables change one aspect at a
 * time and name the expected error code. Codes starting with json or spool come from reading the
 * values or the timing; invalidRequest and malformedResponse come from the rules of the records
 * themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "DecodeOutcome.h"
#include "RecordFixtures.h"
#include "records/RecordingValidators.h"
#include "spool/RecordingPartMetadata.h"
#include "upload_api/RecordingPartAcknowledgement.h"

namespace lw {
namespace {

using testing::decodeOutcome;
using testing::expectOutcomes;
using testing::outcomeOf;
using testing::withDuplicateKey;

using testing::kManifestCodec;

const std::string kPartDigest = testing::kPartDigest;

// Holds exactly the four keys a recording codec may have.
json::Value codecJson() {
  return json::parseStrict(
      R"({"container":"m4a","codec":"aac-lc","sample_rate_hz":48000,"channels":1})");
}

TEST(RecordingCodec, StrictDecodingAndBounds) {
  // The rate runs from 1 to 384000 and the channels from 1 to 32, ends included. A bit rate is
  // refused as a surplus key even though the spool's codec has one, and 48000.0 is refused because
  // the number must be written as an integer.
  expectOutcomes<RecordingCodec>(
      codecJson(),
      {
          {"production codec", [](json::Value&) {}, "ok"},
          {"upper bounds",
           [](json::Value& v) {
             v["sample_rate_hz"] = 384000;
             v["channels"] = 32;
           },
           "ok"},
          {"lower bounds",
           [](json::Value& v) {
             v["sample_rate_hz"] = 1;
             v["channels"] = 1;
           },
           "ok"},
          {"bit rate key", [](json::Value& v) { v["bitrate_bps"] = 32000; }, "invalidRequest"},
          {"no channels", [](json::Value& v) { v.erase("channels"); }, "invalidRequest"},
          {"rate 384001", [](json::Value& v) { v["sample_rate_hz"] = 384001; }, "invalidRequest"},
          {"rate 0", [](json::Value& v) { v["sample_rate_hz"] = 0; }, "invalidRequest"},
          {"channels 33", [](json::Value& v) { v["channels"] = 33; }, "invalidRequest"},
          {"channels 0", [](json::Value& v) { v["channels"] = 0; }, "invalidRequest"},
          {"codec with a space", [](json::Value& v) { v["codec"] = "aac lc"; }, "invalidRequest"},
          {"empty container", [](json::Value& v) { v["container"] = ""; }, "invalidRequest"},
          {"float rate", [](json::Value& v) { v["sample_rate_hz"] = 48000.0; },
           "json.notAnInteger"},
      });
}

// The offset and duration of 1 ms are chosen to fit availableTiming(); with other available timing
// they would have to change as well. The line breaks inside the raw text fall between tokens,
// where JSON permits them.
json::Value metadataJson(const json::Value& timing) {
  json::Value metadata = json::parseStrict(R"({"track":"microphone","sequence":3,"offset_ms":1,
    "duration_ms":1,"byte_size":4096,"plaintext_sha256":")" +
                                           kPartDigest + R"("})");
  metadata["timing"] = timing;
  metadata["codec"] = codecJson();
  return metadata;
}

// Starts 1 ns before the 2 ms mark and ends at the 3 ms mark: both quotients truncate to 1.
json::Value availableTiming() {
  // The duration comes from the nanosecond difference, 3,000,000 - 1,999,999 = 1,000,001 ns, hence
  // 1 ms. Subtracting the truncated marks instead would give 3 - 1 = 2.
  return json::parseStrict(R"({"alignment_status":"available","clock_epoch":0,
    "start_offset_ns":1999999,"end_offset_ns":3000000,"pcm_frame_count":48})");
}

json::Value unavailableTiming() {
  return json::parseStrict(R"({"alignment_status":"unavailable","pcm_frame_count":48})");
}

TEST(RecordingPartMetadata, TruncatedAlignmentAndTimingRules) {
  // An offset of 2 ms, the rounded value, is refused, so truncation is part of the contract. 2^53
  // can be read as an integer and fails the limit afterwards, whereas -1 already fails the read
  // with json.outOfRange. Timing with a missing key or an unknown status is turned down by the
  // timing decoder, under its spool code.
  expectOutcomes<RecordingPartMetadata>(
      metadataJson(availableTiming()),
      {
          {"truncating quotients", [](json::Value&) {}, "ok"},
          {"offset 2 ms", [](json::Value& v) { v["offset_ms"] = 2; }, "invalidRequest"},
          {"duration 0 ms", [](json::Value& v) { v["duration_ms"] = 0; }, "invalidRequest"},
          {"start equals end", [](json::Value& v) { v["timing"]["start_offset_ns"] = 3000000; },
           "invalidRequest"},
          {"epoch 2^53",
           [](json::Value& v) { v["timing"]["clock_epoch"] = records::kMaxWireInteger + 1; },
           "invalidRequest"},
          {"end offset 2^53",
           [](json::Value& v) { v["timing"]["end_offset_ns"] = records::kMaxWireInteger + 1; },
           "invalidRequest"},
          {"negative start offset", [](json::Value& v) { v["timing"]["start_offset_ns"] = -1; },
           "json.outOfRange"},
          {"float end offset", [](json::Value& v) { v["timing"]["end_offset_ns"] = 3e6; },
           "json.notAnInteger"},
          {"timing without epoch", [](json::Value& v) { v["timing"].erase("clock_epoch"); },
           "spool.invalidManifest"},
          {"unknown alignment", [](json::Value& v) { v["timing"]["alignment_status"] = "partial"; },
           "spool.invalidManifest"},
      });
  // With unavailable timing there are no nanoseconds to compare, so 12345 ms and 0 ms both pass,
  // but at least one frame is still required. An offset key is refused for being present, whatever
  // its value. A status that is not text counts as a malformed timing object, while a frame count
  // that is text fails as a wrong type.
  expectOutcomes<RecordingPartMetadata>(
      metadataJson(unavailableTiming()),
      {
          {"any offset and duration",
           [](json::Value& v) {
             v["offset_ms"] = 12345;
             v["duration_ms"] = 0;
           },
           "ok"},
          {"frame count 0", [](json::Value& v) { v["timing"]["pcm_frame_count"] = 0; },
           "invalidRequest"},
          {"unavailable with an offset", [](json::Value& v) { v["timing"]["start_offset_ns"] = 0; },
           "spool.invalidManifest"},
          {"missing frame count", [](json::Value& v) { v["timing"].erase("pcm_frame_count"); },
           "spool.invalidManifest"},
          {"status not a text", [](json::Value& v) { v["timing"]["alignment_status"] = 1; },
           "spool.invalidManifest"},
          {"no status", [](json::Value& v) { v["timing"].erase("alignment_status"); },
           "spool.invalidManifest"},
          {"frame count a text", [](json::Value& v) { v["timing"]["pcm_frame_count"] = "48"; },
           "json.wrongType"},
      });
}

TEST(RecordingPartMetadata, StrictDecodingRefusals) {
  const json::Value valid = metadataJson(unavailableTiming());
  // A sequence of -1 reaches the range check and gives invalidRequest, unlike the negative start
  // offset in the timing, which fails on reading.
  expectOutcomes<RecordingPartMetadata>(
      valid,
      {
          {"extra key", [](json::Value& v) { v["status"] = "closed"; }, "invalidRequest"},
          {"missing key", [](json::Value& v) { v.erase("byte_size"); }, "invalidRequest"},
          {"upper-case digest",
           [](json::Value& v) { v["plaintext_sha256"] = std::string(64, 'A'); }, "invalidRequest"},
          {"digest of 63", [](json::Value& v) { v["plaintext_sha256"] = kPartDigest.substr(1); },
           "invalidRequest"},
          {"negative sequence", [](json::Value& v) { v["sequence"] = -1; }, "invalidRequest"},
          {"sequence 2^53", [](json::Value& v) { v["sequence"] = records::kMaxWireInteger + 1; },
           "invalidRequest"},
          {"byte size 2^53",
           [](json::Value& v) { v["byte_size"] = records::kMaxWireInteger + 1; },
           "invalidRequest"},
          {"float sequence", [](json::Value& v) { v["sequence"] = 3.0; }, "json.notAnInteger"},
          {"unknown track", [](json::Value& v) { v["track"] = "speaker"; }, "json.invalidValue"},
          {"codec with bit rate", [](json::Value& v) { v["codec"]["bitrate_bps"] = 1; },
           "invalidRequest"},
          {"string byte size", [](json::Value& v) { v["byte_size"] = "4096"; }, "json.wrongType"},
      });
  EXPECT_EQ(decodeOutcome<RecordingPartMetadata>(withDuplicateKey(valid, "sequence")),
            "json.duplicateKey");
}

TEST(RecordingPartMetadata, EncodesInDeclarationOrderAndRoundTrips) {
  const auto metadata = RecordingPartMetadata::fromJson(metadataJson(availableTiming()));
  // The order here is that of the record, not the sorted one used for the finalize digest.
  EXPECT_EQ(
      metadata.toJson().dump(),
      R"({"track":"microphone","sequence":3,"offset_ms":1,"duration_ms":1,"byte_size":4096,)"
      R"("plaintext_sha256":")" +
          kPartDigest +
          R"(",)"
          R"("timing":{"alignment_status":"available","clock_epoch":0,)"
          R"("start_offset_ns":1999999,"end_offset_ns":3000000,"pcm_frame_count":48},)"
          R"("codec":{"container":"m4a","codec":"aac-lc","sample_rate_hz":48000,"channels":1}})");
  EXPECT_EQ(RecordingPartMetadata::fromJson(records::toValue(metadata.toJson())), metadata);
}

// System part 2: a minute in, thirty seconds long, aligned on the timeline clock.
SpoolPart storedPart() {
  // Duration, byte size and digest are taken over from the shared part. Its unavailable timing is
  // replaced below, so the offset must agree with the new start: 60,000,000,000 ns is 60000 ms,
  // and the remaining 30,000,000,000 ns match the inherited 30000 ms.
  SpoolPart part = testing::storedPart();
  part.track = SpoolTrack::system;
  part.sequence = 2;
  part.offsetMilliseconds = 60000;
  part.timing = {SpoolPartTiming::Available{7, 60'000'000'000, 90'000'000'000, 480000}};
  return part;
}

TEST(RecordingPartMetadata, FromSpoolPartPrefersThePartsOwnCodecAndDropsTheBitRate) {
  const auto fromManifest = RecordingPartMetadata::fromSpoolPart(storedPart(), kManifestCodec);
  EXPECT_EQ(fromManifest.codec, (RecordingCodec{"m4a", "aac-lc", 16000, 1}));
  EXPECT_EQ(fromManifest.timing, storedPart().timing);

  SpoolPart withOwnCodec = storedPart();
  withOwnCodec.codec = SpoolCodec{"m4a", "aac-lc", 8000, 1, 16000};
  // Would be refused if it were looked at, so the success below shows that a part with its own
  // codec leaves the manifest's codec unchecked.
  const SpoolCodec invalidManifestCodec{"", "", 0, 0, std::nullopt};
  EXPECT_EQ(RecordingPartMetadata::fromSpoolPart(withOwnCodec, invalidManifestCodec).codec,
            (RecordingCodec{"m4a", "aac-lc", 8000, 1}));

  std::vector<std::pair<std::string, SpoolPart>> refused;
  refused.emplace_back("no codec at all", storedPart());
  // The part is reset from storedPart() before each change, so every entry has a single reason to
  // be refused.
  SpoolPart part = storedPart();
  part.offsetMilliseconds = 60001;
  refused.emplace_back("misaligned offset", part);
  part = storedPart();
  part.byteSize = -1;
  refused.emplace_back("negative byte size", part);
  part = storedPart();
  part.plaintextSHA256 = std::string(64, 'F');
  refused.emplace_back("upper-case digest", part);
  part = storedPart();
  // The manifest codec passed for this case is valid, which shows that a bad codec on the part is
  // refused and not replaced by the manifest's.
  part.codec = SpoolCodec{"m4a", "aac-lc", 384001, 1, std::nullopt};
  refused.emplace_back("rate above 384000", part);
  part = storedPart();
  part.timing = {SpoolPartTiming::Unavailable{0}};
  refused.emplace_back("no frames", part);
  for (const auto& [name, stored] : refused) {
    // The label selects the input here: renaming that entry would hand it the manifest codec, and
    // the otherwise valid part would be accepted.
    const std::optional<SpoolCodec> manifestCodec =
        name == "no codec at all" ? std::nullopt : std::optional(kManifestCodec);
    EXPECT_EQ(outcomeOf([&] { RecordingPartMetadata::fromSpoolPart(stored, manifestCodec); }),
              "invalidRequest")
        << name;
  }
}

TEST(RecordingPartKeys, PartAndReuploadKeys) {
  EXPECT_EQ(partIdempotencyKey(SpoolTrack::system, 12, kPartDigest), "part_system_12_" + kPartDigest);
  EXPECT_EQ(partIdempotencyKey(SpoolTrack::microphone, 7, "d"), "part_microphone_7_d");
  // The longest key for these two tracks: 16 characters for part_microphone_, 16 digits, an
  // underscore and 64 hex characters make 97, which must still be a valid operation name.
  EXPECT_TRUE(records::isValidOperationName(
      partIdempotencyKey(SpoolTrack::microphone, records::kMaxWireInteger, kPartDigest)));

  const auto metadata = RecordingPartMetadata::fromSpoolPart(storedPart(), kManifestCodec);
  const std::string key = reuploadPartIdempotencyKey("auth_00000001", metadata);
  // "reupload_" has 9 characters and the hex digest 64, together 73. The assertion ends the test
  // on another length, before substr(9) could throw on a text that is too short.
  ASSERT_EQ(key.size(), 73u);
  EXPECT_TRUE(key.starts_with("reupload_"));
  EXPECT_TRUE(records::isLowercaseSHA256Hex(key.substr(9)));
  EXPECT_TRUE(records::isValidOperationName(key));
  // The same input must give the same key so that a retry can be recognised, and another first
  // argument must give a different one.
  EXPECT_EQ(key, reuploadPartIdempotencyKey("auth_00000001", metadata));
  EXPECT_NE(key, reuploadPartIdempotencyKey("auth_00000002", metadata));
  // SHA-256 of "a:part_microphone_0_d".
  RecordingPartMetadata tiny = metadata;
  // The fields are set directly, and "d" would not pass as a digest in decoding; the key function
  // uses them as they are. It hashes the first argument, a colon and the ordinary part key.
  tiny.track = SpoolTrack::microphone;
  tiny.sequence = 0;
  tiny.plaintextSHA256 = "d";
  EXPECT_EQ(reuploadPartIdempotencyKey("a", tiny),
            "reupload_5c52c67164b137b440229af8b1a4cf6d9e0fefc8c6c924907b8c982d3b45d3c9");
}

json::Value acknowledgementJson() {
  return json::parseStrict(R"({"recording_id":"srv_0001","track":"system","sequence":0,
    "plaintext_sha256":")" +
                           kPartDigest + R"(","accepted_at":"2024-05-01T09:30:00Z"})");
}

TEST(RecordingPartAcknowledgement, StrictDecodingRefusals) {
  // Broken rules give malformedResponse here instead of invalidRequest, since the record is
  // received and not sent; failed reads keep their json codes. The recording id needs at least
  // eight characters. 2^53 can be read but exceeds the limit, while 2^64 - 1 fails the read
  // itself. Track names are case-sensitive, so "System" is unknown.
  expectOutcomes<RecordingPartAcknowledgement>(
      acknowledgementJson(),
      {
          {"eight-character id and sequence 0", [](json::Value&) {}, "ok"},
          {"extra key", [](json::Value& v) { v["status"] = "accepted"; }, "malformedResponse"},
          {"missing key", [](json::Value& v) { v.erase("accepted_at"); }, "malformedResponse"},
          {"seven-character id", [](json::Value& v) { v["recording_id"] = "srv_001"; },
           "malformedResponse"},
          {"wrong type", [](json::Value& v) { v["recording_id"] = 12345678; }, "json.wrongType"},
          {"sequence 2^53", [](json::Value& v) { v["sequence"] = records::kMaxWireInteger + 1; },
           "malformedResponse"},
          {"sequence 2^64 - 1", [](json::Value& v) { v["sequence"] = UINT64_MAX; },
           "json.outOfRange"},
          {"float sequence", [](json::Value& v) { v["sequence"] = 0.0; }, "json.notAnInteger"},
          {"unknown track", [](json::Value& v) { v["track"] = "System"; }, "json.invalidValue"},
          {"upper-case digest",
           [](json::Value& v) { v["plaintext_sha256"] = std::string(64, 'A'); },
           "malformedResponse"},
          {"local time", [](json::Value& v) { v["accepted_at"] = "2024-05-01T11:30:00+02:00"; },
           "malformedResponse"},
      });
  EXPECT_EQ(
      decodeOutcome<RecordingPartAcknowledgement>(withDuplicateKey(acknowledgementJson(), "track")),
      "json.duplicateKey");
}

}  // namespace
}  // namespace lw
