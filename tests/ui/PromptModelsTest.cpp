/*
 * Checks the functions that turn application state into prompts and a user's answer back into an
 * intent, plus the pure arithmetic that places a prompt window and counts a stop prompt down.
 * Texts are compared through an AppLocalization built with empty tables, so a lookup returns its
 * own key and a wrong key shows up directly. Deletion prompts are derived from an AppState that
 * one test fills step by step, which makes the order of its assignments part of the check.
 * Placement and countdown take plain numbers and need neither a real screen nor a clock.
 */
#include "ui/PromptModels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/InMemoryUserDefaults.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Builds ids that differ only in their last byte, so uuid(7) and uuid(1) compare unequal while
// staying the same from run to run.
Uuid uuid(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

TEST(PromptModelsTest, EachPromptAsksItsQuestionAndEachAnswerSendsItsIntent) {
  // No tables: every text is its key, which shows which key each place takes.
  AppLocalization keys(std::make_shared<test::InMemoryUserDefaults>(), {}, LocalizationTables());
  const Uuid id = uuid(7);
  struct Case {
    RecordingPromptState prompt;
    AlertTexts texts;
    UserIntent confirmed;
    UserIntent declined;
  };
  const std::string host = "recording.prompt.hostTitle";
  // ConfirmStart and ConfirmManualStart show identical texts and differ only in the intents they
  // send, so the two intent columns are what tells these rows apart. The same id goes into the
  // prompt and both expected intents, which proves that an answer carries it over.
  const std::vector<Case> cases = {
      {prompt::ConfirmStart{id},
       {host, "recording.prompt.start.title", "recording.prompt.systemMixScope", "recording.prompt.start",
        "recording.prompt.notNow"},
       intent::ConfirmMicrophoneStart{id}, intent::DeclineMicrophoneStart{id}},
      {prompt::ConfirmManualStart{id},
       {host, "recording.prompt.start.title", "recording.prompt.systemMixScope", "recording.prompt.start",
        "recording.prompt.notNow"},
       intent::AuthorizeAdHocRecording{id}, intent::DeclineManualRecording{id}},
      {prompt::ConfirmStop{id},
       {host, "recording.prompt.stop.title", "recording.prompt.stop.message", "recording.prompt.stop",
        "recording.prompt.keep"},
       intent::ConfirmMicrophoneStop{id}, intent::KeepMicrophoneRecording{id}},
      {prompt::ConfirmAutomaticStartOptIn{id},
       {host, "recording.prompt.autoStart.title", "recording.prompt.autoStart.systemMixScope",
        "recording.prompt.autoStart.enable", "action.cancel"},
       intent::ConfirmAutomaticStartOptIn{id}, intent::DeclineAutomaticStartOptIn{id}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recordingPromptTexts(cases[i].prompt, keys), cases[i].texts) << i;
    EXPECT_EQ(recordingPromptAnswer(cases[i].prompt, true), cases[i].confirmed) << i;
    EXPECT_EQ(recordingPromptAnswer(cases[i].prompt, false), cases[i].declined) << i;
  }
  // With no prompt, both functions return an empty optional, so no text is shown and no intent is
  // sent even for a confirming answer.
  EXPECT_FALSE(recordingPromptTexts(prompt::None{}, keys));
  EXPECT_FALSE(recordingPromptAnswer(prompt::None{}, true));
}

TEST(PromptModelsTest, ABackupDeletionWinsOverAFailedOneAndRecordingPromptsOverBoth) {
  AppState state;
  EXPECT_FALSE(wantedBackupDeletionPrompt(state));
  // Nothing is cleared between these steps: each one adds a stronger claim while the weaker ones
  // stay pending. That is what proves precedence, so keep the order failed, backup, recording
  // prompt.
  state.pendingFailedRecordingDeletionID = "failed-1";
  EXPECT_EQ(wantedBackupDeletionPrompt(state), (BackupDeletionPrompt{BackupDeletionPrompt::Kind::failed, "failed-1"}));
  state.pendingBackupDeletionID = "backup-1";
  EXPECT_EQ(wantedBackupDeletionPrompt(state), (BackupDeletionPrompt{BackupDeletionPrompt::Kind::backup, "backup-1"}));
  state.recordingPrompt = prompt::ConfirmStop{uuid(1)};
  EXPECT_FALSE(wantedBackupDeletionPrompt(state));

  const BackupDeletionPrompt backup{BackupDeletionPrompt::Kind::backup, "r1"};
  const BackupDeletionPrompt failed{BackupDeletionPrompt::Kind::failed, "r2"};
  // Confirming carries the recording id from the prompt, while cancelling sends an intent without
  // one.
  EXPECT_EQ(backupDeletionAnswer(backup, true), UserIntent(intent::ConfirmDeleteBackup{"r1"}));
  EXPECT_EQ(backupDeletionAnswer(backup, false), UserIntent(intent::CancelDeleteBackup{}));
  EXPECT_EQ(backupDeletionAnswer(failed, true), UserIntent(intent::ConfirmDeleteFailedRecording{"r2"}));
  EXPECT_EQ(backupDeletionAnswer(failed, false), UserIntent(intent::CancelDeleteFailedRecording{}));
  AppLocalization keys(std::make_shared<test::InMemoryUserDefaults>(), {}, LocalizationTables());
  EXPECT_EQ(backupDeletionPromptTexts(failed, keys).message, "recording.failedDelete.confirmation.title");
  EXPECT_EQ(backupDeletionPromptTexts(backup, keys).informative, "recording.backupDelete.confirmation.message");
  EXPECT_EQ(backupDeletionPromptTexts(backup, keys).confirm, "action.delete");
}

TEST(PromptModelsTest, TheStopCountdownCountsWholeSecondsDownFromTen) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int remaining;
  };
  // Whole elapsed seconds are subtracted from ten: 8800ms counts as 8 and leaves 2, and 1001ms
  // counts as 1 and leaves 9. The result is held within 0 to 10, so -3s still gives 10 and 11s
  // gives 0.
  const std::vector<Case> cases = {
      {-3s, 10}, {0s, 10}, {200ms, 10}, {1s, 9}, {1001ms, 9}, {8800ms, 2}, {9s, 1}, {9999ms, 1}, {10s, 0}, {11s, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stopCountdownRemaining(c.elapsed), c.remaining) << c.elapsed.count();
}

}  // namespace
}  // namespace lw

namespace lw {
namespace {

TEST(PromptPlacementTest, ThePromptGoesToTheScreenUnderTheMouse) {
  // Rectangles are x, y, width, height. The second screen starts where the first ends, so x = 2000
  // lies between 1920 and 3200 and selects index 1.
  const std::vector<ScreenRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    std::optional<std::size_t> main;
    double x;
    double y;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {0, 100, 100, 0},
      {0, 2000, 500, 1},         // on the secondary screen
      {1, -50, -50, 1},          // outside every screen: the main one
      {std::nullopt, -50, -50, 0},
      {7, 5000, 0, 0},           // a main index outside the list counts as unknown
  };
  for (const Case& c : cases) EXPECT_EQ(promptScreenIndex(screens, c.main, c.x, c.y), c.chosen) << c.x;
  // Without screens there is no index to return, even when a main index is given.
  EXPECT_EQ(promptScreenIndex({}, 0, 0, 0), std::nullopt);

  // The window is centred in the visible area: x = 1920 + (1280 - 400) / 2 = 2360 and y = 0 +
  // (1000 - 200) / 2 = 400.
  EXPECT_EQ(promptWindowFrame({1920, 0, 1280, 1000}, 400, 200), (ScreenRect{2360, 400, 400, 200}));
  // Larger than the visible area: its top left corner stays on it.
  EXPECT_EQ(promptWindowFrame({0, 30, 800, 600}, 1000, 700), (ScreenRect{0, 30, 1000, 700}));
}

}  // namespace
}  // namespace lw
