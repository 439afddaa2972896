/*
 * Turns a capture gap into the spool's form: offsets and durations pass unchanged, the reason
 * becomes its text.
 */
#include "capture/CaptureGapMapping.h"

#include <string>

#include "capture/CaptureTrackMapping.h"

namespace lw {

SpoolGap toSpoolGap(const CaptureGap& gap) {
  return SpoolGap{toSpoolTrack(gap.track),   gap.startOffsetMilliseconds, gap.durationMilliseconds,
                  gap.startOffsetNanoseconds, gap.durationNanoseconds,     std::string(toString(gap.reason))};
}

}  // namespace lw
