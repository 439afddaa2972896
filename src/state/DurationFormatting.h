#pragma once

// Durations as the menu and the views show them: "m:ss" below an hour, "h:mm:ss" from an hour on.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Time.h"

namespace lw {

// "%d:%02d" of minutes and seconds below 3600, else "%d:%02d:%02d" of hours, minutes and seconds;
// hours are not limited to two digits. A negative duration shows as "0:00".
std::string formatDurationSeconds(std::int64_t seconds);

// The whole seconds from `start` to `now`, truncated toward zero, formatted as above. "0:00" when
// there is no start, and when the start lies after `now` (a wall clock set back, for instance):
// a running recording never shows a negative time.
std::string formatElapsedSince(std::optional<WallDate> start, WallDate now);

}  // namespace lw
