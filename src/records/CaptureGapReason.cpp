#include "records/CaptureGapReason.h"

#include "core/Spellings.h"

namespace lw {

namespace {

constexpr Spellings<CaptureGapReason, 6> kReasons{{
    {CaptureGapReason::sourceUnavailable, "source_unavailable"},
    {CaptureGapReason::permissionRevoked, "permission_revoked"},
    {CaptureGapReason::routeChanged, "route_changed"},
    {CaptureGapReason::writerOverflow, "writer_overflow"},
    {CaptureGapReason::recovery, "recovery"},
    {CaptureGapReason::unknown, "unknown"},
}};
static_assert(kReasons.size() == kAllCaptureGapReasons.size());

}  // namespace

std::string_view toString(CaptureGapReason reason) { return spell(kReasons, reason); }

std::optional<CaptureGapReason> parseCaptureGapReason(std::string_view text) {
  return parseSpelling(kReasons, text);
}

}  // namespace lw
