#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lw {

// A meeting the deployment proposes to associate a recording with. The association token
// authorizes the association: it never goes into a description or a log.
struct MeetingContextRecommendation {
  std::string associationType;
  std::string displayLabel;
  std::optional<std::string> startsAt;
  std::optional<std::string> endsAt;
  std::string associationToken;

  bool operator==(const MeetingContextRecommendation&) const = default;
};

// Text for logs and diagnostics, with the token redacted.
std::string description(const MeetingContextRecommendation& recommendation);

// The deployment's answer to a meeting-context lookup; alternatives in the server's order.
struct MeetingContextResponse {
  std::optional<MeetingContextRecommendation> recommendation;
  std::vector<MeetingContextRecommendation> alternatives;

  bool operator==(const MeetingContextResponse&) const = default;
};

}  // namespace lw
