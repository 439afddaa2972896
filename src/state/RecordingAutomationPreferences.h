#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lw {

// How long the microphone must stay quiet before a recording is stopped. The enumerator's value
// is the raw value: the delay in whole seconds, as stored in the user defaults.
enum class RecordingStopDelay : std::int32_t {
  immediate = 0,
  tenSeconds = 10,
  thirtySeconds = 30,
  sixtySeconds = 60,
  threeMinutes = 180,
  fiveMinutes = 300,
  tenMinutes = 600,
};

// Every delay, in declaration order. All seven are valid values and can be stored.
inline constexpr std::array kAllRecordingStopDelays{
    RecordingStopDelay::immediate,     RecordingStopDelay::tenSeconds,
    RecordingStopDelay::thirtySeconds, RecordingStopDelay::sixtySeconds,
    RecordingStopDelay::threeMinutes,  RecordingStopDelay::fiveMinutes,
    RecordingStopDelay::tenMinutes,
};

// The delays offered as choices to the user.
inline constexpr std::array kSelectableRecordingStopDelays{
    RecordingStopDelay::sixtySeconds,
    RecordingStopDelay::threeMinutes,
    RecordingStopDelay::fiveMinutes,
    RecordingStopDelay::tenMinutes,
};

constexpr std::int64_t seconds(RecordingStopDelay delay) {
  return static_cast<std::int64_t>(delay);
}

// Exactly the seven raw values; nothing for any other number.
std::optional<RecordingStopDelay> recordingStopDelayFromSeconds(std::int64_t seconds);

// The user's choices for starting and stopping recordings on microphone activity.
struct RecordingAutomationPreferences {
  bool monitorsMicrophoneActivity = true;
  bool asksBeforeStart = true;
  RecordingStopDelay stopDelay = RecordingStopDelay::sixtySeconds;
  bool asksBeforeStop = true;
  bool playsNotificationSounds = true;
  bool uploadsAutomatically = true;
  bool keepsRecordingsOfAnyLength = true;

  bool operator==(const RecordingAutomationPreferences&) const = default;
};

}  // namespace lw
