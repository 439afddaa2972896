#pragma once

// What the recording and backup-deletion prompts ask, and the intent each answer sends.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "state/AppState.h"
#include "state/RecordingPromptState.h"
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

// A rectangle in desktop coordinates (y grows downwards, as Qt has it).
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const ScreenRect&) const = default;
};

// The screen a prompt appears on: the first whose frame holds the mouse; else the main screen when
// it is known and in the list; else the first. Nothing without screens.
std::optional<std::size_t> promptScreenIndex(const std::vector<ScreenRect>& frames, std::optional<std::size_t> mainIndex,
                                             double mouseX, double mouseY);

// Where a prompt window of the given size goes on a screen's visible area: centred, and kept
// inside it where it fits, top edge first.
ScreenRect promptWindowFrame(const ScreenRect& visible, double width, double height);

}  // namespace lw
