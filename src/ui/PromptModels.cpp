/*
 * Works out what the recording and deletion prompts say, which intent each answer sends, and where
 * a prompt window goes. For both kinds of prompt, one function gives the texts and a second maps
 * the confirmed flag to an intent, so both must cover the same cases. Deletion prompts are first
 * chosen from the state by wantedBackupDeletionPrompt. The remaining functions are plain
 * arithmetic for the stop countdown and the window's screen and position.
 */
#include "ui/PromptModels.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "ui/AppLocalization.h"

namespace lw {
namespace {

AlertTexts texts(const AppLocalization& localization, std::string_view message, std::string_view informative,
                 std::string_view confirm, std::string_view decline) {
  return AlertTexts{localization.string("recording.prompt.hostTitle"), localization.string(message),
                    localization.string(informative), localization.string(confirm), localization.string(decline)};
}

}  // namespace

std::optional<AlertTexts> recordingPromptTexts(const RecordingPromptState& prompt, const AppLocalization& localization) {
  return std::visit(
      [&](const auto& p) -> std::optional<AlertTexts> {
        using P = std::decay_t<decltype(p)>;
        // Both start prompts read the same, but recordingPromptAnswer sends different intents for
        // them.
        if constexpr (std::is_same_v<P, prompt::ConfirmStart> || std::is_same_v<P, prompt::ConfirmManualStart>) {
          return texts(localization, "recording.prompt.start.title", "recording.prompt.systemMixScope",
                       "recording.prompt.start", "recording.prompt.notNow");
        } else if constexpr (std::is_same_v<P, prompt::ConfirmStop>) {
          return texts(localization, "recording.prompt.stop.title", "recording.prompt.stop.message",
                       "recording.prompt.stop", "recording.prompt.keep");
        } else if constexpr (std::is_same_v<P, prompt::ConfirmAutomaticStartOptIn>) {
          return texts(localization, "recording.prompt.autoStart.title", "recording.prompt.autoStart.systemMixScope",
                       "recording.prompt.autoStart.enable", "action.cancel");
        } else {
          // A new prompt alternative without a branch of its own fails to compile here instead of
          // silently showing nothing.
          static_assert(std::is_same_v<P, prompt::None>);
          return std::nullopt;
        }
      },
      prompt);
}

std::optional<UserIntent> recordingPromptAnswer(const RecordingPromptState& prompt, bool confirmed) {
  return std::visit(
      [&](const auto& p) -> std::optional<UserIntent> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, prompt::ConfirmStart>) {
          // Each answer carries the attempt of the prompt it belongs to, which ties it to that
          // request and not to whichever is current when it arrives.
          if (confirmed) return intent::ConfirmMicrophoneStart{p.attempt};
          return intent::DeclineMicrophoneStart{p.attempt};
        } else if constexpr (std::is_same_v<P, prompt::ConfirmManualStart>) {
          if (confirmed) return intent::AuthorizeAdHocRecording{p.attempt};
          return intent::DeclineManualRecording{p.attempt};
        } else if constexpr (std::is_same_v<P, prompt::ConfirmStop>) {
          if (confirmed) return intent::ConfirmMicrophoneStop{p.attempt};
          return intent::KeepMicrophoneRecording{p.attempt};
        } else if constexpr (std::is_same_v<P, prompt::ConfirmAutomaticStartOptIn>) {
          if (confirmed) return intent::ConfirmAutomaticStartOptIn{p.attempt};
          return intent::DeclineAutomaticStartOptIn{p.attempt};
        } else {
          static_assert(std::is_same_v<P, prompt::None>);
          return std::nullopt;
        }
      },
      prompt);
}

std::optional<BackupDeletionPrompt> wantedBackupDeletionPrompt(const AppState& state) {
  // A recording prompt goes first. The pending deletion IDs stay in the state, so a later call,
  // once the prompt is None, still finds them.
  if (!std::holds_alternative<prompt::None>(state.recordingPrompt)) return std::nullopt;
  // With both deletions pending, the backup one is asked about first.
  if (state.pendingBackupDeletionID) {
    return BackupDeletionPrompt{BackupDeletionPrompt::Kind::backup, *state.pendingBackupDeletionID};
  }
  if (state.pendingFailedRecordingDeletionID) {
    return BackupDeletionPrompt{BackupDeletionPrompt::Kind::failed, *state.pendingFailedRecordingDeletionID};
  }
  return std::nullopt;
}

AlertTexts backupDeletionPromptTexts(const BackupDeletionPrompt& prompt, const AppLocalization& localization) {
  if (prompt.kind == BackupDeletionPrompt::Kind::failed) {
    return texts(localization, "recording.failedDelete.confirmation.title",
                 "recording.failedDelete.confirmation.message", "action.delete", "action.cancel");
  }
  return texts(localization, "recording.backupDelete.confirmation.title", "recording.backupDelete.confirmation.message",
               "action.delete", "action.cancel");
}

UserIntent backupDeletionAnswer(const BackupDeletionPrompt& prompt, bool confirmed) {
  if (prompt.kind == BackupDeletionPrompt::Kind::failed) {
    // Confirming names the recording to delete, while cancelling carries no ID.
    if (confirmed) return intent::ConfirmDeleteFailedRecording{prompt.recordingID};
    return intent::CancelDeleteFailedRecording{};
  }
  if (confirmed) return intent::ConfirmDeleteBackup{prompt.recordingID};
  return intent::CancelDeleteBackup{};
}

int stopCountdownRemaining(std::chrono::nanoseconds elapsed) {
  using std::chrono::nanoseconds;
  nanoseconds left = nanoseconds(kStopCountdown) - elapsed;
  // Covers the exact end as well as any overrun, so the result is never negative.
  if (left <= nanoseconds::zero()) return 0;
  // Whole seconds rounded up.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  // With 0.2 s left the rounding gives 1, so 0 appears only once the time is up. A negative
  // elapsed time would give more than the full countdown, hence the upper bound.
  return seconds > kStopCountdown.count() ? static_cast<int>(kStopCountdown.count()) : static_cast<int>(seconds);
}

std::optional<std::size_t> promptScreenIndex(const std::vector<ScreenRect>& frames, std::optional<std::size_t> mainIndex,
                                             double mouseX, double mouseY) {
  if (frames.empty()) return std::nullopt;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Where frames overlap, as with mirrored screens, the lowest index wins.
    if (frames[i].contains(mouseX, mouseY)) return i;
  }
  // With the pointer on no screen, the main index is used only if it is in range; otherwise 0,
  // which exists because the list is not empty here.
  if (mainIndex && *mainIndex < frames.size()) return *mainIndex;
  return 0;
}

ScreenRect promptWindowFrame(const ScreenRect& visible, double width, double height) {
  // Centres the window: 400 wide on a visible area from 0 to 1920 gives x = 760.
  double x = visible.x + (visible.width - width) / 2;
  double y = visible.y + (visible.height - height) / 2;
  // A window taller or wider than the screen keeps its top left corner on it.
  y = std::min(y, visible.y + visible.height - height);
  // The max must come after the min. For a height of 700 on an area of 600 starting at 0, centring
  // gives -50, the min lowers it to -100 and the max brings it back to 0; in the other order it
  // would end at -100.
  y = std::max(y, visible.y);
  x = std::min(x, visible.x + visible.width - width);
  x = std::max(x, visible.x);
  return ScreenRect{x, y, width, height};
}

std::string stopCountdownButtonTitle(const AppLocalization& localization, int remaining) {
  // The number is appended outside the localized text, so 3 remaining ends the title with "(3)" in
  // every language.
  return localization.string("recording.prompt.stop") + " (" + std::to_string(remaining) + ")";
}

}  // namespace lw
