/*
 * Converts gap reasons to text and back. Parsing compares with what toString returns, so each
 * spelling is written once and both directions agree.
 */
#include "capture/CaptureGapReason.h"

#include "core/Check.h"

namespace lw {

std::string_view toString(CaptureGapReason reason) {
  switch (reason) {
    case CaptureGapReason::sourceUnavailable:
      return "source_unavailable";
    case CaptureGapReason::permissionRevoked:
      return "permission_revoked";
    case CaptureGapReason::routeChanged:
      return "route_changed";
    case CaptureGapReason::writerOverflow:
      return "writer_overflow";
    case CaptureGapReason::recovery:
      return "recovery";
    case CaptureGapReason::unknown:
      return "unknown";
  }
  LW_UNREACHABLE("every reason is listed above");
}

// The match is exact, letter case included: "recovery" is found, while "Recovery" or an empty text
// gives nullopt.
std::optional<CaptureGapReason> parseCaptureGapReason(std::string_view text) {
  for (CaptureGapReason reason : kAllCaptureGapReasons) {
    if (toString(reason) == text) return reason;
  }
  return std::nullopt;
}

}  // namespace lw
