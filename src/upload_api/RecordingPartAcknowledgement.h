#pragma once

// The server's receipt for one uploaded part. Every check fails as
// RecordingUploadError::malformedResponse.

#include <cstdint>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/SpoolTrack.h"

namespace lw {

struct RecordingPartAcknowledgement {
  std::string recordingID;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::string plaintextSHA256;
  std::string acceptedAt;

  bool operator==(const RecordingPartAcknowledgement&) const = default;

  // A bounded recording id, a sequence below 2^53, a lower-case SHA-256 digest and an RFC 3339
  // UTC time. Throws malformedResponse. Which part it acknowledges is the caller's question.
  void validate() const;

  records::WireJson toJson() const;  // the five keys in declaration order
  // Exactly the five keys, else malformedResponse; member types and an unknown track are
  // json::JsonError; then validate.
  static RecordingPartAcknowledgement fromJson(const json::Value& value);
};

}  // namespace lw
