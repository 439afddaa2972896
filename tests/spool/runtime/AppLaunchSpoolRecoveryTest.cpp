#include "spool/AppLaunchSpoolRecovery.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <deque>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/async/Task.h"
#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolProtectedWork.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = BackgroundUploadWork::Phase;

// Items and rows as the test sets them; each pass first sleeps for the next of `delays`.
class ScriptedProvider final : public SpoolRecoveryProviding {
 public:
  explicit ScriptedProvider(ManualClock& clock) : clock_(clock) {}

  asio::awaitable<std::vector<RecoveryItem>> recoveryItems() override {
    ++passes;
    const Duration delay = delays.empty() ? Duration{0} : delays.front();
    if (!delays.empty()) delays.pop_front();
    if (delay > Duration{0}) co_await clock_.sleep(delay);
    if (fails) throw SpoolError(SpoolError::Case::unsafeLayout);
    co_return items;
  }
  asio::awaitable<BackgroundUploadRows> protectedWork(std::vector<RecoveryItem>) override {
    co_return rows;
  }

  std::deque<Duration> delays;
  bool fails = false;
  int passes = 0;
  std::vector<RecoveryItem> items;
  BackgroundUploadRows rows;

 private:
  ManualClock& clock_;
};

class AppLaunchSpoolRecoveryTest : public ClosedRecordingTest {
 protected:
  ServiceEventSender collect() {
    return [this](ServiceEvent event) { delivered.push_back(std::move(event)); };
  }

  std::shared_ptr<SpoolProtectedWorkReporter> reporterOver(
      std::shared_ptr<SpoolRecoveryProviding> provider) {
    return std::make_shared<SpoolProtectedWorkReporter>(context.get_executor(), std::move(provider));
  }

  // One refresh over a provider on a spool of its own, as the launch builds it, run to the end.
  void refreshOverSpool() {
    const std::shared_ptr<EncryptedSpool> launchSpool = spoolWith(std::make_shared<NoSpoolFault>());
    const auto reporter = reporterOver(
        std::make_shared<EncryptedSpoolRecoveryProvider>(
            BlockingService<EncryptedSpool>(context.get_executor(), launchSpool), clock));
    delivered.clear();
    reporter->refresh(collect());
    runReady(context);
  }

  std::optional<ProtectedWorkState> protectedWork(std::size_t index = 0) const {
    if (index >= delivered.size()) return std::nullopt;
    const auto* changed = delivered[index].getIf<event::ProtectedWorkChanged>();
    if (changed == nullptr) return std::nullopt;
    return changed->protectedWork;
  }

  BackgroundUploadRows rows() const {
    if (delivered.size() < 2) return {};
    const auto* recovered = delivered[1].getIf<event::RecoveredClosedRecordings>();
    return recovered == nullptr ? BackgroundUploadRows{} : recovered->rows;
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(ContinuousInstant{1000h}, kNow);
  std::vector<ServiceEvent> delivered;
};

TEST_F(AppLaunchSpoolRecoveryTest, AnEmptySpoolHoldsNoWork) {
  refreshOverSpool();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::none);
}

TEST_F(AppLaunchSpoolRecoveryTest, AClosedRecordingAwaitingUploadIsProtectedWork) {
  recordClosed("rec-0001-abcdef", 90 * kSecond);
  keys->loads = 0;
  refreshOverSpool();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::protected_);
  BackgroundUploadWork expected;
  expected.recordingID = "rec-0001-abcdef";
  expected.phase = Phase::uploadPending;
  expected.durationSeconds = 90;
  expected.startedAt = text::parseRfc3339("2026-03-01T09:15:01Z");
  expected.audioByteCount = 3 * 2'000;
  EXPECT_EQ(rows(), BackgroundUploadRows{expected});
  // Its three parts were verified with one keychain read.
  EXPECT_EQ(keys->loads, 1);
}

TEST_F(AppLaunchSpoolRecoveryTest, ARemovedBackupAloneIsNoProtectedWork) {
  retainedBackup("rec-removed-01");
  spool->prepareExplicitDeletion("rec-removed-01", kNow, "confirmation-0001", kNow);
  // The launch finishes the prepared cleanup itself.
  refreshOverSpool();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::none);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].phase, Phase::backupRemoved);
  EXPECT_TRUE(rows()[0].localAudioRemoved);
  EXPECT_EQ(rows()[0].durationSeconds, 90);
  EXPECT_EQ(rows()[0].audioByteCount, std::nullopt);
}

TEST_F(AppLaunchSpoolRecoveryTest, RowsAreOrderedAndBlockedWhereTheSpoolCannotProceed) {
  retainedBackup("rec-d-retained");
  retainedBackup("rec-c-other-digest", std::string(64, '0'));
  recordClosed("rec-b-short-assoc", 20 * kSecond, false, RecordingKind::associated);
  recordClosed("rec-a-upload", 90 * kSecond);
  recordClosed("rec-e-no-key", 90 * kSecond);
  keys->deleteKey("rec-e-no-key");
  recordClosed("rec-f-short", 20 * kSecond);  // deleted by the launch
  refreshOverSpool();

  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::protected_);
  std::vector<std::pair<std::string, Phase>> phases;
  for (const auto& row : rows()) phases.emplace_back(row.recordingID, row.phase);
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, Phase>>{
                        {"rec-a-upload", Phase::uploadPending},
                        {"rec-b-short-assoc", Phase::recoveryBlocked},
                        {"rec-c-other-digest", Phase::recoveryBlocked},
                        {"rec-d-retained", Phase::backupRetained},
                    }));
  EXPECT_EQ(rows()[1].actionErrorCode, "local_cleanup_failed");
  EXPECT_FALSE(fs::exists(folder("rec-f-short")));
}

// The launch removes the audio of parts no commit proved from a closed recording: its item says
// the recording is partial, with what the leftovers were, not healthy.
TEST_F(AppLaunchSpoolRecoveryTest, ARecordingWhoseLeftoverAudioTheLaunchDroppedIsPartial) {
  struct Case {
    const char* id;
    // What a process that stopped during capture left of the part after the third.
    std::function<void(std::string_view)> leave;
    RecoveryState state;
    RecoveryReason reason;
  };
  const auto reservedAndWritten = [&](std::string_view id) {
    const auto handle = spool->reservePart(id, SpoolTrack::microphone, 3, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(1'000, 5));
  };
  // Committed after a part that never came: the manifest cannot list it.
  const auto committedOutOfTurn = [&](std::string_view id) {
    const auto handle = spool->reservePart(id, SpoolTrack::microphone, 4, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(1'000, 6));
    EXPECT_THROW(spool->commitPart(handle, 120'000, 30'000, partTiming(4)), SpoolError);
  };
  const Case cases[] = {
      {"rec-reserved-01", reservedAndWritten, RecoveryState::recoverablePartial,
       RecoveryReason::stalePrivateSource},
      {"rec-unlisted-01", committedOutOfTurn, RecoveryState::recoverablePartial,
       RecoveryReason::staleTransaction},
      {"rec-whole-00001", [](std::string_view) {}, RecoveryState::protected_, RecoveryReason::healthy},
  };
  for (const Case& c : cases) {
    recordOpen(c.id, 90 * kSecond);  // long enough to be kept
    c.leave(c.id);
    spool = spoolWith(std::make_shared<NoSpoolFault>());
    closeRecording(c.id);
  }
  const std::vector<RecoveryItem> items = runSpoolRecoveryPass(*spool, kNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const RecoveryItem& found) { return found.recordingID == c.id; });
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->state, c.state);
    EXPECT_EQ(item->reason, c.reason);
    EXPECT_TRUE(fs::is_empty(folder(c.id) / "private"));
  }
}

TEST_F(AppLaunchSpoolRecoveryTest, AFailedPassKeepsTheWorkProtectedAndSaysNothingElse) {
  recordClosed("rec-0001-abcdef", 90 * kSecond);
  fs::permissions(root(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  refreshOverSpool();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::protected_);
}

TEST_F(AppLaunchSpoolRecoveryTest, OnlyTheNewerOfTwoRefreshesDelivers) {
  auto provider = std::make_shared<ScriptedProvider>(*clock);
  provider->items = {RecoveryItem{"rec-0001-abcdef", RecoveryState::protected_,
                                  RecoveryReason::healthy, {}, false}};
  provider->rows = {BackgroundUploadWork{.recordingID = "rec-0001-abcdef",
                                         .phase = Phase::uploadPending}};
  provider->delays = {10s, 1s};
  const auto reporter = reporterOver(provider);
  reporter->refresh(collect());
  reporter->refresh(collect());
  runReady(context);
  clock->advance(1s);
  runReady(context);
  ASSERT_EQ(delivered.size(), 2u);  // the newer one, while the older one still runs
  EXPECT_EQ(protectedWork(), ProtectedWorkState::protected_);
  clock->advance(10s);
  runReady(context);
  EXPECT_EQ(provider->passes, 2);
  EXPECT_EQ(delivered.size(), 2u);

  // A failing pass delivers only that the work stays protected.
  provider->fails = true;
  delivered.clear();
  reporter->refresh(collect());
  runReady(context);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(protectedWork(), ProtectedWorkState::protected_);
}

// What the launch step needs of the coordinator.
struct FakeCoordinator {
  bool applicationHasTerminated() const { return terminated; }
  void send(const StateMachineInput& input) { inputs.push_back(input); }
  bool terminated = false;
  std::vector<StateMachineInput> inputs;
};

TEST_F(AppLaunchSpoolRecoveryTest, TheLaunchRunsAfterWhatWasQueuedAndStopsAtTermination) {
  auto provider = std::make_shared<ScriptedProvider>(*clock);
  const auto composition =
      std::make_shared<SpoolRecoveryEffectComposition>(reporterOver(provider));
  AppLaunchSpoolRecovery launch(context.get_executor(), composition);
  auto coordinator = std::make_shared<FakeCoordinator>();

  spawnTask(context.get_executor(), launch.run(coordinatorDelivery(std::weak_ptr(coordinator))));
  int passesWhenBootstrapRan = -1;
  asio::post(context, [&] { passesWhenBootstrapRan = provider->passes; });
  runReady(context);
  EXPECT_EQ(passesWhenBootstrapRan, 0);
  ASSERT_EQ(coordinator->inputs.size(), 1u);
  EXPECT_EQ(coordinator->inputs[0],
            StateMachineInput{ServiceEvent{event::ProtectedWorkChanged{ProtectedWorkState::none}}});

  coordinator->terminated = true;
  spawnTask(context.get_executor(), launch.run(coordinatorDelivery(std::weak_ptr(coordinator))));
  runReady(context);
  EXPECT_EQ(provider->passes, 2);
  EXPECT_EQ(coordinator->inputs.size(), 1u);
}

}  // namespace
}  // namespace lw::test
