#pragma once

// The capture engine's track is the same pair of tracks the state machine reports and the spool
// stores; these map case for case.

#include "capture/CaptureTrack.h"
#include "state/StateEnumerations.h"
#include "spool/SpoolTrack.h"

namespace lw {

AudioTrack toAudioTrack(CaptureTrack track);
CaptureTrack toCaptureTrack(AudioTrack track);
SpoolTrack toSpoolTrack(CaptureTrack track);
CaptureTrack toCaptureTrack(SpoolTrack track);

}  // namespace lw
