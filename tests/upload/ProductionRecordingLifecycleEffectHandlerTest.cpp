// The lifecycle's effect handler over a real lifecycle: which effects start a run, which go to the
// fallback, one run of a kind per recording at a time, and the one event each run reports.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LifecycleFixture.h"
#include "upload/ProductionRecordingLifecycleEffectHandler.h"

namespace lw::test {
namespace {

using Error = RecordingUploadError;

class RecordingFallback final : public AppEffectHandling {
 public:
  void handle(const AppEffect& effect, const ServiceEventSender&) override { effects.push_back(effect); }
  std::vector<AppEffect> effects;
};

class ProductionRecordingLifecycleEffectHandlerTest : public LifecycleTest {
 protected:
  void SetUp() override {
    upload = side();
    handler = std::make_shared<ProductionRecordingLifecycleEffectHandler>(
        upload->context.get_executor(), upload->lifecycle, fallback, std::make_shared<SeededRandomSource>(5));
  }

  void handle(const AppEffect& effect) {
    handler->handle(effect, [this](ServiceEvent event) { events.push_back(std::move(event)); });
    runReady(upload->context);
  }

  static AppEffect uploadEffect() { return AppEffect{effect::UploadClosedRecording{std::string(kRecordingID)}}; }
  static AppEffect finalizeEffect() { return AppEffect{effect::FinalizeClosedRecording{std::string(kRecordingID)}}; }

  std::unique_ptr<UploadSide> upload;
  std::shared_ptr<RecordingFallback> fallback = std::make_shared<RecordingFallback>();
  std::shared_ptr<ProductionRecordingLifecycleEffectHandler> handler;
  std::vector<ServiceEvent> events;
};

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, EffectsOfRecordingsNeverRegisteredGoToTheFallback) {
  handler->configure("", 2);
  for (const AppEffect& effect : {uploadEffect(), finalizeEffect(), AppEffect{effect::UploadProtectedWork{}},
                                  AppEffect{effect::FinalizeRecording{}}, AppEffect{effect::TerminateApplication{}}}) {
    handle(effect);
  }
  EXPECT_EQ(fallback->effects.size(), 5u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(server->requests.empty());
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, TheFirstRegistrationHoldsAndItsRunReportsOnce) {
  // A limit of 0 makes the run end in actionRequired at once: the later limit of 3 is not taken.
  handler->configure(std::string(kRecordingID), 0);
  handler->configure(std::string(kRecordingID), 3);
  handle(uploadEffect());
  EXPECT_EQ(events, (std::vector<ServiceEvent>{
                        ServiceEvent{event::UploadFailedFor{std::string(kRecordingID), "action_required"}}}));
  EXPECT_TRUE(server->requests.empty());
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, ARepeatedRequestWhileARunIsUnderWayIsDropped) {
  handler->configure(std::string(kRecordingID), 1);
  server->holdSequence = 1;
  handle(uploadEffect());
  handle(uploadEffect());
  EXPECT_TRUE(events.empty());
  server->releaseHeld();
  runReady(upload->context);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{ServiceEvent{event::UploadSucceededFor{std::string(kRecordingID)}}}));
  EXPECT_EQ(server->requestsOf("create").size(), 1u);
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, AConfirmedFinalizationEndsTheRecordingsRegistration) {
  handler->configure(std::string(kRecordingID), 2);
  handle(finalizeEffect());
  EXPECT_EQ(events,
            (std::vector<ServiceEvent>{ServiceEvent{event::FinalizationSucceededFor{std::string(kRecordingID)}}}));
  handle(uploadEffect());
  EXPECT_EQ(fallback->effects, std::vector<AppEffect>{uploadEffect()});
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, WorkNotTiedToARecordingRunsTheFirstAndReportsWithoutIt) {
  handler->configure(std::string(kRecordingID), 1);
  handler->configure("another_recording_0002", 1);
  server->scripts["create"] = {failWith(Error::UnknownOutcome{})};
  handle(AppEffect{effect::UploadProtectedWork{}});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::upload}}}));

  // The same outcome for an effect that named the recording.
  events.clear();
  clock.advance(std::chrono::seconds(5));
  server->scripts["create"] = {failWith(Error::UnknownOutcome{})};
  handle(uploadEffect());
  EXPECT_EQ(events, (std::vector<ServiceEvent>{
                        ServiceEvent{event::UploadFailedFor{std::string(kRecordingID), "retry_scheduled"}}}));

  events.clear();
  clock.advance(std::chrono::seconds(5));
  server->scripts["create"] = {failWith(Error::Revoked{})};
  handle(AppEffect{effect::FinalizeRecording{}});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{ServiceEvent{event::FinalizationAuthenticationRevoked{}}}));
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, AHandlerReleasedDuringARunReportsNothing) {
  handler->configure(std::string(kRecordingID), 1);
  server->holdSequence = 0;
  handle(uploadEffect());
  handler.reset();
  server->releaseHeld();
  runReady(upload->context);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server->requestsOf("part").size(), 4u) << "the transfer ran to its end";
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, AnUploadEndingAfterItsRecordingLeftReportsNothing) {
  handler->configure(std::string(kRecordingID), 1);
  server->holdSequence = 0;
  handle(finalizeEffect());
  // The upload run waits for the finalize transfer, which confirms and ends the registration first.
  handle(uploadEffect());
  server->releaseHeld();
  runReady(upload->context);
  EXPECT_EQ(events,
            (std::vector<ServiceEvent>{ServiceEvent{event::FinalizationSucceededFor{std::string(kRecordingID)}}}));
  // The upload's entry stays: a later request for the recording is dropped even once it is back.
  handler->configure(std::string(kRecordingID), 1);
  const std::size_t before = server->requests.size();
  handle(uploadEffect());
  EXPECT_EQ(server->requests.size(), before);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ProductionRecordingLifecycleEffectHandlerTest, ATransferThatAskedForARetryRunsAgainAtItsBackOff) {
  // The user's Retry, taken when a retry falls due: the effect the state machine then asks for.
  std::vector<RecordingLifecyclePhase> due;
  const auto retry = [this, &due](const std::string& recordingID, RecordingLifecyclePhase phase) {
    due.push_back(phase);
    const AppEffect effect = phase == RecordingLifecyclePhase::uploadMissingParts
                                 ? AppEffect{effect::UploadClosedRecording{recordingID}}
                                 : AppEffect{effect::FinalizeClosedRecording{recordingID}};
    handler->handle(effect, [this](ServiceEvent event) { events.push_back(std::move(event)); });
  };
  handler = std::make_shared<ProductionRecordingLifecycleEffectHandler>(
      upload->context.get_executor(), upload->lifecycle, fallback, std::make_shared<SeededRandomSource>(5),
      DueTransferRetries{&clock, RecordingRetryPolicy{.maximumJitterMilliseconds = 0}, nullptr, retry});
  handler->configure(std::string(kRecordingID), 3);
  const auto advance = [this](std::chrono::milliseconds by) {
    clock.advance(by);
    runReady(upload->context);
  };

  // The deployment is out of reach for two runs: each waits the policy's back-off, which doubles.
  server->scripts["create"] = {failWith(Error::UnknownOutcome{}), failWith(Error::UnknownOutcome{})};
  handle(uploadEffect());
  const ServiceEvent failed{event::UploadFailedFor{std::string(kRecordingID), "retry_scheduled"}};
  EXPECT_EQ(events, std::vector<ServiceEvent>{failed});
  advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(due.empty());
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(due, std::vector<RecordingLifecyclePhase>{RecordingLifecyclePhase::uploadMissingParts});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{failed, failed}));
  advance(std::chrono::milliseconds(999));
  EXPECT_EQ(due.size(), 1u);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(events, (std::vector<ServiceEvent>{failed, failed, ServiceEvent{event::UploadSucceededFor{
                                                                   std::string(kRecordingID)}}}));
  EXPECT_EQ(server->requestsOf("part").size(), 4u) << "every part once";

  // The transfer ended: nothing more falls due.
  advance(std::chrono::minutes(10));
  EXPECT_EQ(due.size(), 2u);
}

// A run the keyring held, an upload's or a finalization's, reports that the recording waits for
// the keyring, never a failure, and the retry that falls due is the upload's.
TEST_F(ProductionRecordingLifecycleEffectHandlerTest, ARunTheKeyringHeldReportsAWaitAndRetriesTheUpload) {
  for (const AppEffect& effect : {uploadEffect(), finalizeEffect()}) {
    SCOPED_TRACE(effect.is<effect::UploadClosedRecording>() ? "upload" : "finalization");
    std::vector<RecordingLifecyclePhase> due;
    handler = std::make_shared<ProductionRecordingLifecycleEffectHandler>(
        upload->context.get_executor(), upload->lifecycle, fallback, std::make_shared<SeededRandomSource>(5),
        DueTransferRetries{&clock, RecordingRetryPolicy{.maximumJitterMilliseconds = 0}, nullptr,
                           [&due](const std::string&, RecordingLifecyclePhase phase) { due.push_back(phase); }});
    handler->configure(std::string(kRecordingID), 3);
    events.clear();
    keychain->setAnswering(false);
    handle(effect);
    keychain->setAnswering(true);
    EXPECT_EQ(events, std::vector<ServiceEvent>{ServiceEvent{event::UploadAwaitsKeychainFor{std::string(kRecordingID)}}});
    clock.advance(std::chrono::seconds(1));
    runReady(upload->context);
    EXPECT_EQ(due, std::vector<RecordingLifecyclePhase>{RecordingLifecyclePhase::uploadMissingParts});
  }
}

// The application's quit: a run waiting out the deployment's retry hint ends where it is and
// reports nothing, no retry falls due later, and an effect after it starts no run.
TEST_F(ProductionRecordingLifecycleEffectHandlerTest, TheShutdownEndsItsRunsAndStartsNoMore) {
  std::vector<RecordingLifecyclePhase> due;
  handler = std::make_shared<ProductionRecordingLifecycleEffectHandler>(
      upload->context.get_executor(), upload->lifecycle, fallback, std::make_shared<SeededRandomSource>(5),
      DueTransferRetries{&clock, RecordingRetryPolicy{.maximumJitterMilliseconds = 0}, nullptr,
                         [&due](const std::string&, RecordingLifecyclePhase phase) { due.push_back(phase); }});
  handler->configure(std::string(kRecordingID), 1);
  server->scripts["create"] = {failWith(Error::Retryable{20'000})};
  handle(uploadEffect());
  ASSERT_EQ(server->requestsOf("create").size(), 1u);
  ASSERT_GT(clock.pendingSleepCount(), 0u) << "the run waits out the hint";

  handler->shutdown();
  runReady(upload->context);
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
  handle(uploadEffect());
  clock.advance(std::chrono::minutes(10));
  runReady(upload->context);
  EXPECT_EQ(server->requestsOf("create").size(), 1u);
  EXPECT_TRUE(server->requestsOf("part").empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(due.empty());
}

}  // namespace
}  // namespace lw::test
