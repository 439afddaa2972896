// The launch step with the close of what a crash left open: the recording is closed before the
// refresh, so the refresh already reports it as a closed recording awaiting upload, and the log
// tells what became of it.

#include "spool/InterruptedRecordingLaunchClose.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/async/Task.h"
#include "spool/AppLaunchSpoolRecovery.h"
#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"
#include "support/InMemoryKeychain.h"
#include "support/RecordingLogSink.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class TwelveSeconds final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return SpoolLeftoverAudio{192'000, 16'000, 1}; }
};

class InterruptedRecordingLaunchCloseTest : public ClosedRecordingTest {
 protected:
  // The launch as the application composes it, run to its end.
  void launch() {
    const std::shared_ptr<EncryptedSpool> launchSpool = spoolWith(std::make_shared<NoSpoolFault>());
    auto reporter = std::make_shared<SpoolProtectedWorkReporter>(
        context.get_executor(), std::make_shared<EncryptedSpoolRecoveryProvider>(
                                    BlockingService<EncryptedSpool>(context.get_executor(), launchSpool), clock));
    auto close = std::make_shared<InterruptedRecordingLaunchClose>(
        BlockingService<EncryptedSpool>(context.get_executor(), launchSpool), std::make_shared<TwelveSeconds>(),
        clock->wallNow(), log, KeychainAvailability::make(context.get_executor(), keychain));
    // Held as the application holds it, for its whole run.
    recovery = std::make_shared<AppLaunchSpoolRecovery>(
        context.get_executor(), std::make_shared<SpoolRecoveryEffectComposition>(std::move(reporter)), close);
    spawnTask(context.get_executor(),
              recovery->run([this](ServiceEvent event) { delivered.push_back(std::move(event)); }));
    runReady(context);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& entry : log->entries()) lines.push_back(entry.category + ": " + entry.message);
    // The recordings are met in the folder's listing order.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ContinuousInstant{1000h}, kNow);
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  // What tells the launch that the keyring may answer again (the keys themselves are the
  // fixture's).
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::vector<ServiceEvent> delivered;
  std::shared_ptr<AppLaunchSpoolRecovery> recovery;
};

TEST_F(InterruptedRecordingLaunchCloseTest, AnInterruptedRecordingIsClosedLoggedAndReportedForUpload) {
  leaveInterruptedRecording("rec-crashed", 2);
  // Last written as its last whole fragment closed: nothing after it was lost.
  leftoverLastWritten("rec-crashed", std::chrono::seconds(72));
  // Its key is gone for good: what it left cannot be sealed, and becomes a gap.
  leaveInterruptedRecording("rec-keyless", 1);
  keys->deleteKey("rec-keyless");
  launch();

  const std::vector<std::string> logged = messages();
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_EQ(logged[0],
            "spool-recovery: Interrupted recording rec-crashed closed; sealed: microphone part 2 (12000 ms); "
            "gaps: none");
  EXPECT_TRUE(logged[1].starts_with("spool-recovery: Interrupted recording rec-keyless closed; sealed: none; "
                                    "gaps: microphone from 30000 ms for "))
      << logged[1];
  EXPECT_TRUE(logged[1].ends_with(" (recovery)")) << logged[1];
  ASSERT_EQ(delivered.size(), 2U);
  const auto* recovered = delivered[1].getIf<event::RecoveredClosedRecordings>();
  ASSERT_NE(recovered, nullptr);
  const auto crashed = std::find_if(recovered->rows.begin(), recovered->rows.end(),
                                    [](const auto& row) { return row.recordingID == "rec-crashed"; });
  ASSERT_NE(crashed, recovered->rows.end());
  EXPECT_EQ(crashed->phase, BackgroundUploadWork::Phase::uploadPending);
  EXPECT_EQ(crashed->durationSeconds, std::optional<std::int64_t>(72));
}

// A keyring locked at login: the recording stays open, leftover and all, and is closed by the try
// after the keyring answers again, while the application runs; that close is reported too. No
// try is made on a timer meanwhile: each may raise another unlock prompt.
TEST_F(InterruptedRecordingLaunchCloseTest, ARecordingLeftForTheKeyringIsClosedOnceItAnswers) {
  leaveInterruptedRecording("rec-locked", 2);
  // Last written as its last whole fragment closed: nothing after it was lost.
  leftoverLastWritten("rec-locked", std::chrono::seconds(72));
  keys->answering = false;
  keychain->setAnswering(false);
  launch();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"spool-recovery: Interrupted recording rec-locked stays open: keyUnavailable"}));
  EXPECT_FALSE(spool->loadManifest("rec-locked").endedAt);

  // Time alone asks nothing of the keyring.
  const int loads = keys->loads;
  clock->advance(1h);
  runReady(context);
  EXPECT_EQ(keys->loads, loads);

  // Told that the keyring may answer, the try still finds it locked: nothing changes.
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_GT(keys->loads, loads);
  EXPECT_FALSE(spool->loadManifest("rec-locked").endedAt);

  keys->answering = true;
  delivered.clear();
  keychain->setAnswering(false);
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_TRUE(spool->loadManifest("rec-locked").endedAt);
  const std::vector<std::string> logged = messages();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "spool-recovery: Interrupted recording rec-locked closed; sealed: microphone part 2 (12000 ms); "
                      "gaps: none"),
            logged.end());
  const auto reported = std::find_if(delivered.begin(), delivered.end(), [](const ServiceEvent& event) {
    return event.getIf<event::RecoveredClosedRecordings>() != nullptr;
  });
  ASSERT_NE(reported, delivered.end());
  const auto& rows = reported->getIf<event::RecoveredClosedRecordings>()->rows;
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].recordingID, "rec-locked");
  EXPECT_EQ(rows[0].phase, BackgroundUploadWork::Phase::uploadPending);

  // None waits any more: no further try is made.
  const std::size_t before = messages().size();
  keychain->setAnswering(false);
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_EQ(messages().size(), before);
}

TEST_F(InterruptedRecordingLaunchCloseTest, ALaunchOverNothingOpenLogsNothing) {
  // Backups removed after their retention, each leaving only its receipt; a closed recording; a
  // close stopped before its marker went.
  for (const std::string id : {"rec-receipt-0001", "rec-receipt-0002", "rec-receipt-0003"}) {
    retainedBackup(id);
    spool->prepareExplicitDeletion(id, kNow, "confirmation-0001", kNow);
  }
  spool->completeDueCleanups(kNow);
  recordClosed("rec-closed", 40 * kSecond);
  recordClosed("rec-marker-left", 40 * kSecond);
  writeFileBytes(folder("rec-marker-left") / spool_layout::kInProgressMarker, {});
  launch();

  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(folder("rec-marker-left") / spool_layout::kInProgressMarker));
}

}  // namespace
}  // namespace lw::test
