// A transfer's due retry takes the road of the user's Retry through the real state machine:
// only while uploads are automatic, and only for a row still waiting for that retry. The transfer
// it asks for is known as an automatic one while it is handed on, and only then.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "composition/AutomaticTransferRetries.h"
#include "state/runtime/CoordinatorFakes.h"
#include "support/InMemoryKeychain.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using Phase = BackgroundUploadWork::Phase;

std::shared_ptr<AppCoordinator> coordinatorOver(asio::io_context& context, ManualClock& clock,
                                                std::shared_ptr<RecordingEffectHandler> handler,
                                                bool uploadsAutomatically, std::vector<BackgroundUploadWork> rows) {
  auto stores = std::make_shared<RecordingStores>();
  AppState startup;
  startup.connection = ConnectionState::paired;
  startup.onboardingSchemaIsCurrent = true;
  startup.recordingAutomationPreferences.uploadsAutomatically = uploadsAutomatically;
  for (BackgroundUploadWork& row : rows) appendBackgroundUpload(startup.backgroundUploads, std::move(row));
  AppCoordinatorServices services;
  services.mainExecutor = context.get_executor();
  services.effectHandler = std::move(handler);
  services.recordingAutomationPreferencesStore = stores;
  services.onboardingSchemaStore = stores;
  services.microphoneStopSleeper = &clock;
  services.pairingAttemptSleeper = &clock;
  services.bootstrapSleeper = &clock;
  services.clock = &clock;
  services.newUuid = [] { return Uuid{}; };
  services.transitions = pureAppTransitions();
  return AppCoordinator::make(startup, std::move(services));
}

TEST(AutomaticTransferRetriesTest, ADueRetryRunsTheTransferOnlyWhileUploadsAreAutomatic) {
  struct Row {
    std::string what;
    bool uploadsAutomatically;
    Phase row;
    RecordingLifecyclePhase due;
    std::vector<AppEffect> effects;
    Phase after;
  };
  const std::string id = "rec-0001";
  const std::vector<Row> rows = {
      {"upload", true, Phase::uploadFailed, RecordingLifecyclePhase::uploadMissingParts,
       {effect::UploadClosedRecording{id}}, Phase::uploading},
      {"finalization", true, Phase::finalizationFailed, RecordingLifecyclePhase::finalizeAfterUpload,
       {effect::FinalizeClosedRecording{id}}, Phase::finalizing},
      {"uploads not automatic", false, Phase::uploadFailed, RecordingLifecyclePhase::uploadMissingParts, {},
       Phase::uploadFailed},
      {"row already taken up", true, Phase::uploading, RecordingLifecyclePhase::uploadMissingParts, {},
       Phase::uploading},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    asio::io_context context;
    ManualClock clock;
    AutomaticTransferRetries retries;
    std::vector<bool> automatic;
    auto handler = std::make_shared<RecordingEffectHandler>();
    handler->answer = [&](const AppEffect&) {
      automatic.push_back(retries.retrying(id));
      return std::vector<ServiceEvent>{};
    };
    const auto coordinator = coordinatorOver(context, clock, handler, row.uploadsAutomatically,
                                             {BackgroundUploadWork{.recordingID = id, .phase = row.row}});
    retries.retryDue(id, row.due);
    EXPECT_TRUE(handler->handled.empty()) << "nothing before the coordinator is attached";
    retries.attach(coordinator);
    retries.retryDue(id, row.due);
    EXPECT_EQ(handler->handled, row.effects);
    EXPECT_EQ(automatic, std::vector<bool>(row.effects.size(), true));
    EXPECT_FALSE(retries.retrying(id)) << "the user's transfers that follow are not automatic";
    ASSERT_EQ(coordinator->state().backgroundUploads.size(), 1u);
    EXPECT_EQ(coordinator->state().backgroundUploads[0].phase, row.after);

    coordinator->terminate();
    handler->handled.clear();
    retries.retryDue(id, row.due);
    EXPECT_TRUE(handler->handled.empty()) << "nothing once the application ended";
  }
}

// A keyring that may answer again (its collection was unlocked) makes every row waiting for a
// retry due at once, by the same road, those that waited for the keyring first; a row that needs
// the user, or is under way, stays.
TEST(AutomaticTransferRetriesTest, AKeyringThatMayAnswerAgainMakesEveryWaitingRetryDue) {
  asio::io_context context;
  ManualClock clock;
  auto handler = std::make_shared<RecordingEffectHandler>();
  const auto coordinator = coordinatorOver(
      context, clock, handler, true,
      {BackgroundUploadWork{.recordingID = "rec-upload", .phase = Phase::uploadFailed},
       BackgroundUploadWork{.recordingID = "rec-finalize", .phase = Phase::finalizationFailed},
       BackgroundUploadWork{.recordingID = "rec-action", .phase = Phase::uploadFailed, .actionErrorCode = "unrecoverable_local_state"},
       BackgroundUploadWork{.recordingID = "rec-uploading", .phase = Phase::uploading},
       BackgroundUploadWork{.recordingID = "rec-keyring", .phase = Phase::uploadAwaitingKeychain}});
  auto keychain = std::make_shared<InMemoryKeychain>();
  auto retries = std::make_shared<AutomaticTransferRetries>();
  retries->attach(coordinator);
  retries->watchKeychain(keychain, context.get_executor());

  keychain->setAnswering(false);
  runReady(context);
  EXPECT_TRUE(handler->handled.empty()) << "nothing while the keyring does not answer";
  keychain->setAnswering(true);
  runReady(context);
  EXPECT_EQ(handler->handled, (std::vector<AppEffect>{effect::UploadClosedRecording{"rec-keyring"},
                                                      effect::UploadClosedRecording{"rec-upload"},
                                                      effect::FinalizeClosedRecording{"rec-finalize"}}));
  coordinator->terminate();
}

}  // namespace
}  // namespace lw::test
