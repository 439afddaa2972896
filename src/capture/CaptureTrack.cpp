#include "capture/CaptureTrack.h"

#include "core/Check.h"

namespace lw {

std::string_view toString(CaptureTrack track) {
  switch (track) {
    case CaptureTrack::microphone:
      return "microphone";
    case CaptureTrack::system:
      return "system";
  }
  LW_UNREACHABLE("every track is listed above");
}

std::optional<CaptureTrack> parseCaptureTrack(std::string_view text) {
  for (CaptureTrack track : kAllCaptureTracks) {
    if (toString(track) == text) return track;
  }
  return std::nullopt;
}

}  // namespace lw
