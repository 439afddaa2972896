#pragma once

// The create request that makes a recording known to the server, with what was being recorded
// and what the recording belongs to. The program builds these itself, so every check fails as
// RecordingUploadError::invalidRequest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/RecordingStartTimeZone.h"

namespace lw {

struct RecordingObservedTarget {
  // The observed-target platform protocol version 2 defines; it stays on the wire as is.
  static constexpr std::string_view kPlatform = "macos";
  static constexpr std::array<std::string_view, 3> kClassifications = {
      "native_app", "chromium_browser", "unknown"};

  std::string platform{kPlatform};
  std::string classification;
  std::optional<std::string> bundleID;

  bool operator==(const RecordingObservedTarget&) const = default;

  // A known classification and, when given, a bundle id of 1…255 bytes of A-Z a-z 0-9 . -;
  // the platform is always "macos". Throws invalidRequest.
  static RecordingObservedTarget validated(std::string classification,
                                           std::optional<std::string> bundleID);

  // "platform", "classification", then "bundle_id" only when present.
  records::WireJson toJson() const;
  // Not strict: unknown keys are ignored and nothing is validated. Errors are json::JsonError.
  static RecordingObservedTarget fromJson(const json::Value& value);
};

struct RecordingAssociation {
  // A reference of 43…128 bytes of the access-token class.
  struct CaptureIntent {
    std::string reference;
    bool operator==(const CaptureIntent&) const = default;
  };
  struct MeetingContext {
    std::string reference;
    bool operator==(const MeetingContext&) const = default;
  };
  struct AdHoc {
    bool operator==(const AdHoc&) const = default;
  };
  using Case = std::variant<CaptureIntent, MeetingContext, AdHoc>;

  Case value;

  bool operator==(const RecordingAssociation&) const = default;

  // {"kind", "reference"}; an ad-hoc association writes "kind" only. A reference outside its
  // bounds throws invalidRequest before anything is written.
  records::WireJson toJson() const;
  // Closed key set {"kind", "reference"}; an unknown kind is json::JsonError; a bad reference,
  // or any "reference" (null too) beside "ad_hoc", is invalidRequest.
  static RecordingAssociation fromJson(const json::Value& value);
};

struct RecordingCreateRequest {
  static constexpr std::int64_t kProtocolVersion = 2;
  static constexpr std::string_view kSource = "desktop";

  std::int64_t protocolVersion = kProtocolVersion;
  std::string clientRecordingID;
  std::string source{kSource};
  std::string startedAt;
  RecordingStartTimeZone startTimeZone;
  RecordingObservedTarget observedTarget;
  RecordingAssociation association{RecordingAssociation::AdHoc{}};

  bool operator==(const RecordingCreateRequest&) const = default;

  // The seven keys in declaration order. Checks nothing itself; the association may throw.
  records::WireJson toJson() const;
  // Exactly the seven keys, else invalidRequest; nested errors pass through; then protocol
  // version 2, source "desktop", a bounded client id and an RFC 3339 UTC start.
  static RecordingCreateRequest fromJson(const json::Value& value);
};

}  // namespace lw
