#pragma once

// The reprocess exchange: a finalized recording is sent through the server's processing again.

#include <cstdint>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"
#include "upload_api/RecordingProcessingAttempt.h"

namespace lw {

struct RecordingReprocessRequest {
  std::int64_t protocolVersion = 2;

  bool operator==(const RecordingReprocessRequest&) const = default;

  records::WireJson toJson() const;  // "protocol_version"
};

struct RecordingReprocessResponse {
  std::string recordingID;
  RecordingProcessingAttempt attempt;
  std::string serverObservedAt;

  bool operator==(const RecordingReprocessResponse&) const = default;

  records::WireJson toJson() const;  // the three keys in declaration order
  // Lenient: every key required, unknown keys ignored (json::JsonError for missing or mistyped
  // members). The attempt is decoded strictly (malformedResponse).
  static RecordingReprocessResponse fromJson(const json::Value& value);
};

}  // namespace lw
