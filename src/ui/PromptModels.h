#pragma once

// What the recording and backup-deletion prompts ask, and the intent each answer sends.

#include <chrono>
#include <optional>
#include <string>

#include "app/RecordingPromptState.h"
#include "state/AppState.h"
#include "state/UserIntent.h"
#include "ui/Alerts.h"

namespace lw {

class AppLocalization;

// Nothing for prompt::None.
std::optional<AlertTexts> recordingPromptTexts(const RecordingPromptState& prompt, const AppLocalization& localization);
// The intent of the first button (confirmed) or of any other answer; nothing for prompt::None.
std::optional<UserIntent> recordingPromptAnswer(const RecordingPromptState& prompt, bool confirmed);

struct BackupDeletionPrompt {
  enum class Kind { backup, failed };
  Kind kind = Kind::backup;
  std::string recordingID;

  bool operator==(const BackupDeletionPrompt&) const = default;
};

// The deletion question the state asks: none while a recording prompt is up; a pending backup
// deletion wins over a pending failed-recording deletion.
std::optional<BackupDeletionPrompt> wantedBackupDeletionPrompt(const AppState& state);
AlertTexts backupDeletionPromptTexts(const BackupDeletionPrompt& prompt, const AppLocalization& localization);
UserIntent backupDeletionAnswer(const BackupDeletionPrompt& prompt, bool confirmed);

// The stop prompt counts down ten seconds and then confirms the stop by itself.
inline constexpr std::chrono::seconds kStopCountdown{10};
// The whole seconds left, rounded up: 10 at the start (and for any earlier reading), 0 once ten
// seconds have passed.
int stopCountdownRemaining(std::chrono::nanoseconds elapsed);
// "<stop title> (N)".
std::string stopCountdownButtonTitle(const AppLocalization& localization, int remaining);

}  // namespace lw
