#include "app/UserDefaultsRecordingAutomationPreferencesStore.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "state/UserDefaultsKeys.h"

namespace lw {
namespace {

// A stored number as a whole number of seconds; a fractional one is cut towards zero.
std::optional<std::int64_t> wholeSeconds(const DefaultsValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    if (*real > -0x1p63 && *real < 0x1p63) return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

RecordingStopDelay loadStopDelay(const UserDefaults& defaults) {
  std::optional<DefaultsValue> stored = defaults.object(defaults_key::kStopDelay);
  if (!stored) return RecordingStopDelay::sixtySeconds;
  // Only the four delays a user can pick load back as themselves. The short ones stay valid
  // values that save() writes, yet a stored 0, 10 or 30 loads as five minutes, like any other
  // number or a value that is no number.
  const std::optional<std::int64_t> storedSeconds = wholeSeconds(*stored);
  for (RecordingStopDelay choice : kSelectableRecordingStopDelays) {
    if (storedSeconds == seconds(choice)) return choice;
  }
  return RecordingStopDelay::fiveMinutes;
}

}  // namespace

UserDefaultsRecordingAutomationPreferencesStore::UserDefaultsRecordingAutomationPreferencesStore(
    std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

RecordingAutomationPreferences UserDefaultsRecordingAutomationPreferencesStore::load() const {
  auto flag = [this](std::string_view key) { return defaults_->boolean(key).valueOr(true); };
  RecordingAutomationPreferences preferences;
  preferences.monitorsMicrophoneActivity = flag(defaults_key::kMonitorsMicrophoneActivity);
  preferences.asksBeforeStart = flag(defaults_key::kAsksBeforeStart);
  preferences.stopDelay = loadStopDelay(*defaults_);
  preferences.asksBeforeStop = flag(defaults_key::kAsksBeforeStop);
  preferences.playsNotificationSounds = flag(defaults_key::kPlaysNotificationSounds);
  preferences.uploadsAutomatically = flag(defaults_key::kUploadsAutomatically);
  preferences.keepsRecordingsOfAnyLength = flag(defaults_key::kKeepsRecordingsOfAnyLength);
  return preferences;
}

void UserDefaultsRecordingAutomationPreferencesStore::save(
    const RecordingAutomationPreferences& preferences) {
  DefaultsChanges changes;
  changes.setBool(defaults_key::kMonitorsMicrophoneActivity, preferences.monitorsMicrophoneActivity)
      .setBool(defaults_key::kAsksBeforeStart, preferences.asksBeforeStart)
      .setInteger(defaults_key::kStopDelay, seconds(preferences.stopDelay))
      .setBool(defaults_key::kAsksBeforeStop, preferences.asksBeforeStop)
      .setBool(defaults_key::kPlaysNotificationSounds, preferences.playsNotificationSounds)
      .setBool(defaults_key::kUploadsAutomatically, preferences.uploadsAutomatically)
      .setBool(defaults_key::kKeepsRecordingsOfAnyLength, preferences.keepsRecordingsOfAnyLength);
  // One write for all seven: a crash leaves the old preferences or the new ones, never a mix.
  defaults_->apply(std::move(changes));
}

}  // namespace lw
