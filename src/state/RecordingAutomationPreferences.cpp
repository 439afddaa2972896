/*
 * Finds a delay by comparing exact lengths in seconds.
 */
#include "state/RecordingAutomationPreferences.h"

namespace lw {

std::optional<RecordingStopDelay> recordingStopDelayFromSeconds(std::int64_t seconds) {
  for (RecordingStopDelay delay : kAllRecordingStopDelays) {
    // The parameter hides the function, hence lw::.
    if (lw::seconds(delay) == seconds) return delay;
  }
  return std::nullopt;
}

}  // namespace lw
