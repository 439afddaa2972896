#pragma once

// The meeting-context lookup's records: the request the companion sends and the deployment's
// recommendation, which the state machine holds and shows. Decoders are strict: a rule broken
// is AssociatedCaptureClaimError::malformedResponse, a missing or mistyped member json::JsonError.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// What the companion observed as the meeting's application.
struct MeetingContextTarget {
  // The observed-target platform protocol version 2 defines; it stays on the wire as is.
  static constexpr std::string_view kPlatform = "macos";
  static constexpr std::array<std::string_view, 3> kClassifications = {"native_app", "chromium_browser",
                                                                      "unknown"};

  std::string platform{kPlatform};
  std::string classification;
  std::optional<std::string> bundleID;

  bool operator==(const MeetingContextTarget&) const = default;

  // "bundle_id" only when present, never null.
  nlohmann::json toJson() const;
  // Keys within {"platform", "classification", "bundle_id"}.
  static MeetingContextTarget fromJson(const nlohmann::json& value);
};

struct MeetingContextRequest {
  static constexpr std::int64_t kProtocolVersion = 2;

  std::int64_t protocolVersion = kProtocolVersion;
  // RFC 3339 UTC, the moment of the lookup.
  std::string observedAt;
  MeetingContextTarget target;

  bool operator==(const MeetingContextRequest&) const = default;

  nlohmann::json toJson() const;
};

// A meeting the deployment proposes to associate a recording with. The association token
// authorizes the association: it never goes into a description or a log.
struct MeetingContextRecommendation {
  static constexpr std::array<std::string_view, 2> kAssociationTypes = {"meeting", "calendar_event"};
  static constexpr std::size_t kMaxDisplayLabelBytes = 256;

  std::string associationType;
  std::string displayLabel;
  std::optional<std::string> startsAt;
  std::optional<std::string> endsAt;
  std::string associationToken;

  bool operator==(const MeetingContextRecommendation&) const = default;

  // Keys within its five; "starts_at" and "ends_at" may be missing or null, in either order
  // of time.
  static MeetingContextRecommendation fromJson(const nlohmann::json& value);
};

// Text for logs and diagnostics, with the token redacted.
std::string description(const MeetingContextRecommendation& recommendation);

// The deployment's answer to a meeting-context lookup; alternatives in the server's order.
struct MeetingContextResponse {
  static constexpr std::size_t kMaxAlternatives = 3;

  std::optional<MeetingContextRecommendation> recommendation;
  std::vector<MeetingContextRecommendation> alternatives;

  bool operator==(const MeetingContextResponse&) const = default;

  // Exactly {"recommendation", "alternatives"}; a null recommendation means no meeting.
  static MeetingContextResponse fromJson(const nlohmann::json& value);
};

}  // namespace lw
