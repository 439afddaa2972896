#include "state/DurationFormatting.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace lw {

std::string formatDurationSeconds(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const long long hours = seconds / 3600;
  const int minutes = static_cast<int>(seconds % 3600 / 60);
  const int rest = static_cast<int>(seconds % 60);
  char text[32];
  if (hours == 0) {
    std::snprintf(text, sizeof text, "%d:%02d", minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", hours, minutes, rest);
  }
  return text;
}

std::string formatElapsedSince(std::optional<WallDate> start, WallDate now) {
  if (!start || *start >= now) return formatDurationSeconds(0);
  // Two far-apart dates can differ by more than 64 bits of nanoseconds hold; such an interval
  // shows as the longest one.
  Duration::rep elapsed = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), start->time_since_epoch().count(),
                             &elapsed)) {
    elapsed = std::numeric_limits<Duration::rep>::max();
  }
  return formatDurationSeconds(
      std::chrono::duration_cast<std::chrono::seconds>(Duration(elapsed)).count());
}

}  // namespace lw
