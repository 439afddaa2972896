#include "association/MeetingContext.h"

namespace lw {

std::string description(const MeetingContextRecommendation& recommendation) {
  return "MeetingContextRecommendation(associationType: " + recommendation.associationType +
         ", displayLabel: " + recommendation.displayLabel + ", associationToken: [REDACTED])";
}

}  // namespace lw
