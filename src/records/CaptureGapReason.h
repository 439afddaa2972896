#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lw {

// Why a track has a gap. Stored in the manifest and sent on the wire as its snake_case spelling.
enum class CaptureGapReason {
  sourceUnavailable,
  permissionRevoked,
  routeChanged,
  writerOverflow,
  recovery,
  unknown,
};

inline constexpr std::array kAllCaptureGapReasons{
    CaptureGapReason::sourceUnavailable, CaptureGapReason::permissionRevoked,
    CaptureGapReason::routeChanged,      CaptureGapReason::writerOverflow,
    CaptureGapReason::recovery,          CaptureGapReason::unknown,
};

std::string_view toString(CaptureGapReason reason);
// Only the exact spellings toString gives; nothing for anything else.
std::optional<CaptureGapReason> parseCaptureGapReason(std::string_view text);

}  // namespace lw
