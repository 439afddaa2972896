#pragma once

// How one recorded part travels to the server: the part upload's headers, one element of the
// finalize request, and a part the server asks for again. The program builds these itself, so
// every check fails as RecordingUploadError::invalidRequest.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/SpoolCodec.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolPartTiming.h"
#include "spool/SpoolTrack.h"

namespace lw {

// The codec of one part as the server sees it: the spool's codec without the bit rate.
struct RecordingCodec {
  std::string container;
  std::string codec;
  std::int64_t sampleRateHz = 0;
  std::int64_t channels = 0;

  bool operator==(const RecordingCodec&) const = default;

  // Codec tokens for container and codec, 1…384000 Hz, 1…32 channels.
  bool isValid() const;

  records::WireJson toJson() const;  // the four keys in declaration order
  // Exactly the four keys, else invalidRequest; member types are json::JsonError; then the
  // rules of isValid (invalidRequest).
  static RecordingCodec fromJson(const json::Value& value);
};

struct RecordingPartMetadata {
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  // Where the part starts on the recording timeline.
  std::int64_t offsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  // Plaintext (encoded audio) bytes.
  std::int64_t byteSize = 0;
  std::string plaintextSHA256;
  SpoolPartTiming timing;
  RecordingCodec codec;

  bool operator==(const RecordingPartMetadata&) const = default;

  // The timing rule and, for available timing, alignment consistency: the milliseconds are the
  // truncated nanosecond start and length.
  bool hasConsistentTiming() const;

  // The checked construction from a stored part's values and its effective codec (the part's
  // own, else the manifest's): a valid codec, counts 0…2^53 − 1, a lower-case SHA-256 digest,
  // consistent timing. The bit rate is dropped. Throws invalidRequest.
  static RecordingPartMetadata validated(SpoolTrack track, std::int64_t sequence,
                                         std::int64_t offsetMilliseconds,
                                         std::int64_t durationMilliseconds, std::int64_t byteSize,
                                         std::string plaintextSHA256, SpoolPartTiming timing,
                                         const std::optional<SpoolCodec>& codec);

  // A stored part's wire metadata, described with its own codec or else the manifest's. The
  // part's status and cipher are not looked at. Throws invalidRequest.
  static RecordingPartMetadata fromSpoolPart(const SpoolPart& part,
                                             const std::optional<SpoolCodec>& manifestCodec);

  records::WireJson toJson() const;  // the eight keys in declaration order
  // Exactly the eight keys, else invalidRequest. Nested errors pass through (track:
  // json::JsonError, timing: SpoolError, codec: invalidRequest); then the field rules
  // (invalidRequest).
  static RecordingPartMetadata fromJson(const json::Value& value);
};

// The operation name of a part upload: "part_" + track + "_" + sequence + "_" + digest.
// Not what is sent as "Idempotency-Key"; the ledger keeps that key under this name.
std::string partIdempotencyKey(SpoolTrack track, std::int64_t sequence,
                               const std::string& plaintextSHA256);

// The operation name of a re-uploaded part: "reupload_" + lower-case hex SHA-256 of
// authorizationID + ":" + the part key, 73 characters. A new authorization gives a new name.
std::string reuploadPartIdempotencyKey(const std::string& authorizationID,
                                       const RecordingPartMetadata& metadata);

}  // namespace lw
