#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lw {

// The two tracks of a capture run, in the order they are iterated.
enum class CaptureTrack { microphone, system };

inline constexpr std::array kAllCaptureTracks{CaptureTrack::microphone, CaptureTrack::system};

std::string_view toString(CaptureTrack track);
// Only the exact spellings toString gives; nothing for anything else.
std::optional<CaptureTrack> parseCaptureTrack(std::string_view text);

}  // namespace lw
