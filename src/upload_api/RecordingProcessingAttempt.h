#pragma once

// The latest server-side processing run of a recording, as the server reports it. Every check
// fails as RecordingUploadError::malformedResponse.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

struct RecordingProcessingAttempt {
  static constexpr std::array<std::string_view, 5> kStates = {"queued", "processing", "ready",
                                                              "failed", "action_required"};
  static constexpr std::array<std::string_view, 3> kErrorCodes = {
      "temporary_unavailable", "processing_failed", "action_required"};

  std::string attemptID;
  std::int64_t version = 0;
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> completedAt;
  std::string pipelineRevision;
  std::optional<std::string> resultVersionID;
  std::optional<std::string> errorCode;

  bool operator==(const RecordingProcessingAttempt&) const = default;

  // Throws malformedResponse unless every field keeps its rule.
  void validate() const;

  // Keys in declaration order, optional ones only when present.
  records::WireJson toJson() const;
  // Closed set of its nine keys, else malformedResponse; member types are json::JsonError;
  // then validate.
  static RecordingProcessingAttempt fromJson(const json::Value& value);
};

}  // namespace lw
