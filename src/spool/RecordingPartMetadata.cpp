/*
 * Builds and reads the description of one recorded part as it goes over the wire, and derives the
 * operation names for uploading and re-uploading it. A part enters either from the spool, through
 * validated, or from JSON, through fromJson. Both routes end in the same count, digest and timing
 * checks and hold the codec to the same rules, so neither returns metadata that breaks them.
 * Refusals decided here are thrown as invalidRequest by one helper, while errors of the nested
 * timing record pass through unchanged.
 */
#include "spool/RecordingPartMetadata.h"

#include "core/Crypto.h"
#include "core/Text.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

using records::isWireCount;

constexpr std::int64_t kMaxSampleRateHz = 384'000;
constexpr std::int64_t kMaxChannels = 32;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

// Also handed to the mappers' finish, so a key set that does not fit fails with the same error as
// a value that breaks a rule.
[[noreturn]] void invalid() { throw RecordingUploadError::invalidRequest(); }

// Shared by validated and fromJson, so that a part built here and one read back are held to the
// same range.
bool hasValidCounts(const RecordingPartMetadata& metadata) {
  return isWireCount(metadata.sequence) && isWireCount(metadata.offsetMilliseconds) &&
         isWireCount(metadata.durationMilliseconds) && isWireCount(metadata.byteSize);
}

}  // namespace

bool RecordingCodec::isValid() const {
  return records::isValidCodecToken(container) && records::isValidCodecToken(codec) &&
         sampleRateHz >= 1 && sampleRateHz <= kMaxSampleRateHz && channels >= 1 &&
         channels <= kMaxChannels;
}

records::WireJson RecordingCodec::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["container"] = container;
  json["codec"] = codec;
  json["sample_rate_hz"] = sampleRateHz;
  json["channels"] = channels;
  return json;
}

RecordingCodec RecordingCodec::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  RecordingCodec codec;
  codec.container = mapper.string("container");
  codec.codec = mapper.string("codec");
  codec.sampleRateHz = records::int64Member(mapper, "sample_rate_hz");
  codec.channels = records::int64Member(mapper, "channels");
  // Comes after the four reads, since the mapper knows the expected keys only once they have been
  // named.
  mapper.finish(invalid);
  if (!codec.isValid()) {
    invalid();
  }
  return codec;
}

// Recomputes both millisecond values by integer division. A start of 1,999,999 ns and an end of
// 4,500,000 ns need an offset of 1 and a duration of 2 (2,500,001 / 1,000,000). The duration is
// truncated from the difference, not taken between the truncated ends: 4 - 1 = 3 would be refused.
bool RecordingPartMetadata::hasConsistentTiming() const {
  if (!timing.isValid()) {
    return false;
  }
  // Timing of another kind has no nanosecond bounds to compare with, so the milliseconds are
  // accepted as they are.
  const auto* available = std::get_if<SpoolPartTiming::Available>(&timing.value);
  if (!available) {
    return true;
  }
  const std::uint64_t start = available->startOffsetNanoseconds;
  const std::uint64_t end = available->endOffsetNanoseconds;
  // The signs are tested before the casts, which would turn a negative value into a huge unsigned
  // one.
  return offsetMilliseconds >= 0 && durationMilliseconds >= 0 &&
         static_cast<std::uint64_t>(offsetMilliseconds) == start / kNanosecondsPerMillisecond &&
         static_cast<std::uint64_t>(durationMilliseconds) ==
             (end - start) / kNanosecondsPerMillisecond;
}

RecordingPartMetadata RecordingPartMetadata::validated(
    SpoolTrack track, std::int64_t sequence, std::int64_t offsetMilliseconds,
    std::int64_t durationMilliseconds, std::int64_t byteSize, std::string plaintextSHA256,
    SpoolPartTiming timing, const std::optional<SpoolCodec>& codec) {
  // Has to come before the initialiser below, which dereferences the codec.
  if (!codec) {
    invalid();
  }
  RecordingPartMetadata metadata{
      .track = track,
      .sequence = sequence,
      .offsetMilliseconds = offsetMilliseconds,
      .durationMilliseconds = durationMilliseconds,
      .byteSize = byteSize,
      .plaintextSHA256 = std::move(plaintextSHA256),
      .timing = std::move(timing),
      .codec = {codec->container, codec->codec, codec->sampleRateHz, codec->channels},
  };
  // The codec was copied field by field above, so it is checked here; fromJson receives one that
  // is already checked.
  if (!metadata.codec.isValid() || !hasValidCounts(metadata) ||
      !records::isLowercaseSHA256Hex(metadata.plaintextSHA256) ||
      !metadata.hasConsistentTiming()) {
    invalid();
  }
  return metadata;
}

// The part's own codec replaces the manifest's as a whole; the two are not merged field by field.
// With neither present, validated refuses the part.
RecordingPartMetadata RecordingPartMetadata::fromSpoolPart(
    const SpoolPart& part, const std::optional<SpoolCodec>& manifestCodec) {
  return validated(part.track, part.sequence, part.offsetMilliseconds, part.durationMilliseconds,
                   part.byteSize, part.plaintextSHA256, part.timing,
                   part.codec ? part.codec : manifestCodec);
}

records::WireJson RecordingPartMetadata::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["track"] = toString(track);
  json["sequence"] = sequence;
  json["offset_ms"] = offsetMilliseconds;
  json["duration_ms"] = durationMilliseconds;
  json["byte_size"] = byteSize;
  json["plaintext_sha256"] = plaintextSHA256;
  json["timing"] = timing.toJson();
  json["codec"] = codec.toJson();
  return json;
}

RecordingPartMetadata RecordingPartMetadata::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  RecordingPartMetadata metadata;
  metadata.track = spoolTrackMember(mapper, "track");
  metadata.sequence = records::int64Member(mapper, "sequence");
  metadata.offsetMilliseconds = records::int64Member(mapper, "offset_ms");
  metadata.durationMilliseconds = records::int64Member(mapper, "duration_ms");
  metadata.byteSize = records::int64Member(mapper, "byte_size");
  metadata.plaintextSHA256 = mapper.string("plaintext_sha256");
  // The nested records are read after the key set, each in its turn.
  const auto timing = mapper.later("timing");
  const auto codec = mapper.later("codec");
  mapper.finish(invalid);
  metadata.timing = SpoolPartTiming::fromJson(timing.object());
  metadata.codec = RecordingCodec::fromJson(codec.object());
  // The codec is missing from this test because RecordingCodec::fromJson has already thrown for an
  // invalid one.
  if (!hasValidCounts(metadata) || !records::isLowercaseSHA256Hex(metadata.plaintextSHA256) ||
      !metadata.hasConsistentTiming()) {
    invalid();
  }
  return metadata;
}

// The same track, sequence and digest give the same name, while changed audio gives another. The
// sequence is written in plain decimal, so 12 contributes "_12_".
std::string partIdempotencyKey(SpoolTrack track, std::int64_t sequence,
                               const std::string& plaintextSHA256) {
  std::string key = "part_";
  key += toString(track);
  key += '_';
  key += std::to_string(sequence);
  key += '_';
  key += plaintextSHA256;
  return key;
}

// Hashing keeps the length fixed however long the authorization id is: 9 characters of prefix and
// 64 of hex.
std::string reuploadPartIdempotencyKey(const std::string& authorizationID,
                                       const RecordingPartMetadata& metadata) {
  const std::string source =
      authorizationID + ":" +
      partIdempotencyKey(metadata.track, metadata.sequence, metadata.plaintextSHA256);
  return "reupload_" + text::hexString(crypto::sha256(source));
}

}  // namespace lw
