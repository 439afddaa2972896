#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "app/UserDefaultsRecordingAutomationPreferencesStore.h"
#include "core/JsonFileUserDefaults.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

// Differs from the defaults in two fields.
RecordingAutomationPreferences storedBefore() {
  RecordingAutomationPreferences preferences;
  preferences.stopDelay = RecordingStopDelay::threeMinutes;
  preferences.playsNotificationSounds = false;
  return preferences;
}

// Differs from storedBefore() in every field.
RecordingAutomationPreferences savedAfter() {
  return RecordingAutomationPreferences{false, false, RecordingStopDelay::tenMinutes, false, true,
                                        false, false};
}

class PreferencesWriteTest : public ::testing::Test {
 protected:
  std::shared_ptr<JsonFileUserDefaults> openFile(JsonFileUserDefaults::WriteStepObserver stepDone = {}) {
    return std::make_shared<JsonFileUserDefaults>(folder, "defaults.json",
                                                  Logger(sink, "user-defaults"), std::move(stepDone));
  }
  RecordingAutomationPreferences loadFromDisk() {
    return UserDefaultsRecordingAutomationPreferencesStore(openFile()).load();
  }

  test::TempDirectory root;
  fs::path folder = root.path() / "config";
  std::shared_ptr<test::RecordingLogSink> sink = std::make_shared<test::RecordingLogSink>();
};

TEST_F(PreferencesWriteTest, ASaveKilledAtAnyStepOfItsWriteLeavesAllOldOrAllNewValues) {
  ASSERT_NE(storedBefore(), savedAfter());
  for (int station = 1;; ++station) {
    SCOPED_TRACE("killed at step " + std::to_string(station));
    fs::remove_all(folder);
    UserDefaultsRecordingAutomationPreferencesStore(openFile()).save(storedBefore());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int remaining = station;
      auto file = openFile([&remaining](DefaultsWriteStep) {
        if (--remaining == 0) ::raise(SIGKILL);
      });
      UserDefaultsRecordingAutomationPreferencesStore(file).save(savedAfter());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const RecordingAutomationPreferences found = loadFromDisk();
    if (WIFEXITED(status)) {
      // Past the last step: the save completed.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(found, savedAfter());
      EXPECT_EQ(station, 6) << "a write has five steps";
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The old preferences until the new file has replaced the old one, then the new ones.
    const bool replaced = station >= 4;
    EXPECT_EQ(found, replaced ? savedAfter() : storedBefore());
  }
}

TEST_F(PreferencesWriteTest, TenSavesCostOneWriteEachAndNoneOnTheCallersTurn) {
  int writes = 0;
  int syncs = 0;
  auto file = openFile([&writes, &syncs](DefaultsWriteStep step) {
    if (step == DefaultsWriteStep::renamed) ++writes;
    if (step == DefaultsWriteStep::contentSynced || step == DefaultsWriteStep::folderSynced) ++syncs;
  });
  asio::io_context blockingPool;
  UserDefaultsRecordingAutomationPreferencesStore store(
      std::make_shared<WriteBehindUserDefaults>(blockingPool.get_executor(), file));

  RecordingAutomationPreferences preferences;
  for (int save = 0; save < 10; ++save) {
    preferences.asksBeforeStart = save % 2 == 0;
    preferences.uploadsAutomatically = save % 3 == 0;
    store.save(preferences);
    EXPECT_EQ(store.load(), preferences) << "a read did not see the save before it";
  }
  EXPECT_EQ(writes, 0) << "a save waited for the disk";

  test::runReady(blockingPool);
  EXPECT_EQ(writes, 10);
  EXPECT_EQ(syncs, 20);
  EXPECT_EQ(loadFromDisk(), preferences);
}

}  // namespace
}  // namespace lw
