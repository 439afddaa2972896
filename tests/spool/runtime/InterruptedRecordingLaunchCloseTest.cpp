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
#include "support/RecordingLogSink.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class TwelveSeconds final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return SpoolLeftoverAudio{192'000, 16'000}; }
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
        clock->wallNow(), log);
    AppLaunchSpoolRecovery recovery(context.get_executor(),
                                    std::make_shared<SpoolRecoveryEffectComposition>(std::move(reporter)), close);
    spawnTask(context.get_executor(),
              recovery.run([this](ServiceEvent event) { delivered.push_back(std::move(event)); }));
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
  std::vector<ServiceEvent> delivered;
};

TEST_F(InterruptedRecordingLaunchCloseTest, AnInterruptedRecordingIsClosedLoggedAndReportedForUpload) {
  leaveInterruptedRecording("rec-crashed", 2);
  // Its key is gone: it cannot be sealed, and stays open for a later launch.
  leaveInterruptedRecording("rec-keyless", 1);
  keys->deleteKey("rec-keyless");
  launch();

  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "spool-recovery: Interrupted recording rec-crashed closed; sealed: microphone part 2 (12000 ms); "
                "gaps: none",
                "spool-recovery: Interrupted recording rec-keyless stays open: missingKey"}));
  ASSERT_EQ(delivered.size(), 2U);
  const auto* recovered = delivered[1].getIf<event::RecoveredClosedRecordings>();
  ASSERT_NE(recovered, nullptr);
  ASSERT_EQ(recovered->rows.size(), 1U);
  EXPECT_EQ(recovered->rows[0].recordingID, "rec-crashed");
  EXPECT_EQ(recovered->rows[0].phase, BackgroundUploadWork::Phase::uploadPending);
  EXPECT_EQ(recovered->rows[0].durationSeconds, std::optional<std::int64_t>(72));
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
