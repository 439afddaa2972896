/*
 * Keeps one table of track spellings for both printing and parsing, so the two directions agree.
 */
#include "capture/CaptureTrack.h"

#include "core/Spellings.h"

namespace lw {

namespace {

constexpr Spellings<CaptureTrack, 2> kTracks{{
    {CaptureTrack::microphone, "microphone"},
    {CaptureTrack::system, "system"},
}};
// Changing the number of tracks in kAllCaptureTracks without changing this table stops the build.
static_assert(kTracks.size() == kAllCaptureTracks.size());

}  // namespace

std::string_view toString(CaptureTrack track) { return spell(kTracks, track); }

std::optional<CaptureTrack> parseCaptureTrack(std::string_view text) {
  return parseSpelling(kTracks, text);
}

}  // namespace lw
