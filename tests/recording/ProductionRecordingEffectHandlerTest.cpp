#include "recording/ProductionRecordingEffectHandler.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording/RecordingFakes.h"
#include "support/RecordingLogSink.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

constexpr const char* kRecording = "rec-1";

ServiceEvent started() { return event::RecordingStarted{}; }
ServiceEvent stopUnknown() { return event::UnknownExternalOutcome{UnknownOperation::recordingStop}; }
ServiceEvent handlerReady(const std::string& id) { return event::ClosedRecordingReadyForUpload{id}; }

struct Preparation {
  bool done = false;
  bool accepted = false;
  bool threw = false;
};

asio::awaitable<void> runPreparation(asio::awaitable<bool> preparation, std::shared_ptr<Preparation> into) {
  try {
    into->accepted = co_await std::move(preparation);
  } catch (const std::exception&) {
    into->threw = true;
  }
  into->done = true;
}

class ProductionRecordingEffectHandlerTest : public ::testing::Test {
 protected:
  // Starts a preparation and runs what is ready; `done` tells whether it has ended.
  std::shared_ptr<Preparation> beginPreparation(const std::string& id = kRecording) {
    auto preparation = std::make_shared<Preparation>();
    asio::co_spawn(context,
                   runPreparation(handler->prepareRecording(ProductionRecordingContext{id}, builder, closer,
                                                            [this](LocalRecordingRuntimeUnavailableReason reason) {
                                                              logRuntimeUnavailable(logger, reason);
                                                            }),
                                  preparation),
                   asio::detached);
    runReady(context);
    return preparation;
  }
  bool prepare(const std::string& id = kRecording) {
    auto preparation = beginPreparation(id);
    EXPECT_TRUE(preparation->done);
    return preparation->accepted;
  }
  void handle(AppEffect effect) {
    handler->handle(effect, [this](ServiceEvent e) { events.push_back(std::move(e)); });
    runReady(context);
  }
  std::optional<LifecyclePhase> phase() const {
    return handler->active() ? std::optional(handler->active()->phase) : std::nullopt;
  }
  std::vector<std::string> loggedReasons() const {
    std::vector<std::string> messages;
    for (const auto& entry : logSink->entries()) messages.push_back(entry.message);
    return messages;
  }
  // Prepared, begun and capturing.
  void capture() {
    ASSERT_TRUE(prepare());
    handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
    ASSERT_EQ(phase(), LifecyclePhase::capturing);
  }

  asio::io_context context;
  std::shared_ptr<FakeCaptureSession> session = std::make_shared<FakeCaptureSession>();
  std::shared_ptr<FakeSessionBuilder> builder = std::make_shared<FakeSessionBuilder>(session);
  std::shared_ptr<FakeCloser> closer = std::make_shared<FakeCloser>(context.get_executor());
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  std::shared_ptr<ProductionRecordingEffectHandler> handler = ProductionRecordingEffectHandler::make(
      context.get_executor(), transfer, makeShell(), std::make_shared<NoLifecycle>());
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  Logger logger = makeAdHocRecordingLogger(logSink);
  std::vector<ServiceEvent> events;
};

TEST_F(ProductionRecordingEffectHandlerTest, ARecordingGoesFromPreparationToReadyForUpload) {
  capture();
  EXPECT_EQ(events, std::vector<ServiceEvent>{started()});

  handle(effect::StopRecording{});
  EXPECT_EQ(closer->closed, std::vector<std::string>{kRecording});
  EXPECT_EQ(transfer->configured, (std::vector<std::pair<std::string, std::int64_t>>{{kRecording, 2}}));
  EXPECT_EQ(events, (std::vector<ServiceEvent>{started(), handlerReady(kRecording)}))
      << "recordingStopped stays inside";
  EXPECT_EQ(phase(), std::nullopt);

  // Released: the next recording can be prepared and started.
  events.clear();
  EXPECT_TRUE(prepare("rec-2"));
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  EXPECT_EQ(events, std::vector<ServiceEvent>{started()});
}

TEST_F(ProductionRecordingEffectHandlerTest, OneRecordingAtATimeAndEachRefusalIsLogged) {
  capture();
  EXPECT_FALSE(prepare("rec-2"));
  EXPECT_EQ(handler->active()->context.clientRecordingID, kRecording) << "the active recording is untouched";
  handle(effect::StopRecording{});
  ASSERT_EQ(phase(), std::nullopt);

  builder->hold = true;
  auto first = beginPreparation("rec-2");
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(prepare("rec-3"));
  // Cancelled while its session is being built: the preparation ends superseded.
  handler->cancelRecording();
  builder->gates.at(0)->open();
  runReady(context);
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(first->accepted);
  EXPECT_FALSE(handler->isPreparing());
  EXPECT_EQ(loggedReasons(), (std::vector<std::string>{"Local recording runtime unavailable: recording_owner_active",
                                                       "Local recording runtime unavailable: recording_owner_preparing",
                                                       "Local recording runtime unavailable: recording_activation_superseded"}));

  // A session that cannot be built leaves the owner free.
  builder->hold = false;
  builder->fail = true;
  auto failed = beginPreparation("rec-4");
  EXPECT_TRUE(failed->threw);
  builder->fail = false;
  EXPECT_TRUE(prepare("rec-5"));
}

// What the start and stop effects do in each phase.
TEST_F(ProductionRecordingEffectHandlerTest, StartAndStopEffectsByPhase) {
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  handle(effect::StopRecording{});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::ServiceUnavailable{UnavailableOperation::recording}, stopUnknown()}))
      << "nothing prepared";

  events.clear();
  ASSERT_TRUE(prepare());
  handle(effect::StopRecording{});
  EXPECT_EQ(events, std::vector<ServiceEvent>{stopUnknown()}) << "ready";

  events.clear();
  session->holdStarts = true;
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  EXPECT_EQ(phase(), LifecyclePhase::starting);
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  EXPECT_EQ(events, std::vector<ServiceEvent>{event::ServiceUnavailable{UnavailableOperation::recording}})
      << "already starting";
  session->startGates.at(0)->open();
  runReady(context);
  ASSERT_EQ(phase(), LifecyclePhase::capturing);

  events.clear();
  closer->hold = true;
  closer->outcomes = {manifest_close::Failed{}, manifest_close::Unknown{}};
  handle(effect::StopRecording{});
  EXPECT_EQ(phase(), LifecyclePhase::closing);
  handle(effect::StopRecording{});
  EXPECT_EQ(closer->closed.size(), 1U) << "a stop while closing is ignored";
  EXPECT_TRUE(events.empty());

  closer->gates.at(0)->open();
  runReady(context);
  EXPECT_EQ(phase(), LifecyclePhase::closeRecovery);
  EXPECT_EQ(events, std::vector<ServiceEvent>{stopUnknown()});
  handle(effect::StopRecording{});
  closer->gates.at(1)->open();
  runReady(context);
  EXPECT_EQ(phase(), LifecyclePhase::closeRecovery) << "unknown is treated as failed";
  handle(effect::StopRecording{});
  closer->gates.at(2)->open();
  runReady(context);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{stopUnknown(), stopUnknown(), handlerReady(kRecording)}));
  EXPECT_EQ(phase(), std::nullopt);
}

// An owner that stops the recording for itself hears of the close through its completion; the
// state machine hears nothing, and the recording is not handed to the transfer.
TEST_F(ProductionRecordingEffectHandlerTest, ALocallyStoppedRecordingReportsOnlyToItsCompletion) {
  capture();
  events.clear();
  std::vector<LocalEvidenceCloseOutcome> outcomes;
  const std::int64_t generation = handler->active()->generation;
  handler->requestLocalEvidenceClose(generation, [&outcomes](LocalEvidenceCloseOutcome o) { outcomes.push_back(o); });
  closer->outcomes = {manifest_close::Failed{}};
  handler->stopRecording(generation);
  runReady(context);
  EXPECT_EQ(outcomes, std::vector<LocalEvidenceCloseOutcome>{LocalEvidenceCloseOutcome::unknown});
  EXPECT_EQ(phase(), LifecyclePhase::closeRecovery);

  handler->closeRecording(generation, [this](ServiceEvent e) { events.push_back(std::move(e)); });
  runReady(context);
  EXPECT_EQ(outcomes, (std::vector<LocalEvidenceCloseOutcome>{LocalEvidenceCloseOutcome::unknown,
                                                               LocalEvidenceCloseOutcome::closed}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(transfer->configured.empty());
  EXPECT_EQ(phase(), std::nullopt);
}

TEST_F(ProductionRecordingEffectHandlerTest, GivingARecordingUpByPhase) {
  // Ready: released at once.
  ASSERT_TRUE(prepare());
  handler->cancelRecording();
  EXPECT_EQ(phase(), std::nullopt);

  // Capturing: the capture still stops and the manifest still closes, silently.
  capture();
  events.clear();
  handler->cancelRecording();
  runReady(context);
  EXPECT_EQ(session->stopped.size(), 1U);
  EXPECT_EQ(closer->closed, std::vector<std::string>{kRecording});
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(transfer->configured.empty());
  EXPECT_EQ(phase(), std::nullopt);

  // Close recovery: cancel leaves it, abandon retries the close.
  ASSERT_TRUE(prepare("rec-2"));
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  closer->outcomes = {manifest_close::Failed{}};
  handle(effect::StopRecording{});
  ASSERT_EQ(phase(), LifecyclePhase::closeRecovery);
  handler->cancelRecording();
  runReady(context);
  EXPECT_EQ(phase(), LifecyclePhase::closeRecovery);
  handler->abandonRecording();
  runReady(context);
  EXPECT_EQ(phase(), std::nullopt);
  EXPECT_TRUE(transfer->configured.empty());
}

// While the manifest closes, cancel leaves the recording to its close and its report; abandon
// lets the close finish but reports nothing and hands nothing to the transfer.
TEST_F(ProductionRecordingEffectHandlerTest, GivingARecordingUpWhileItCloses) {
  capture();
  closer->hold = true;
  handle(effect::StopRecording{});
  ASSERT_EQ(phase(), LifecyclePhase::closing);
  handler->cancelRecording();
  closer->gates.at(0)->open();
  runReady(context);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{started(), handlerReady(kRecording)}));
  EXPECT_EQ(transfer->configured.size(), 1U);

  events.clear();
  ASSERT_TRUE(prepare("rec-2"));
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  handle(effect::StopRecording{});
  ASSERT_EQ(phase(), LifecyclePhase::closing);
  handler->abandonRecording();
  closer->gates.at(1)->open();
  runReady(context);
  EXPECT_EQ(events, std::vector<ServiceEvent>{started()});
  EXPECT_EQ(transfer->configured.size(), 1U);
  EXPECT_EQ(phase(), std::nullopt);
}

TEST_F(ProductionRecordingEffectHandlerTest, AFailedStartReleasesTheRecording) {
  ASSERT_TRUE(prepare());
  session->failStart = true;
  handle(effect::BeginRecording{RecordingCandidate{"system-mix"}});
  EXPECT_EQ(events, std::vector<ServiceEvent>{event::RecordingStartFailed{}});
  EXPECT_EQ(phase(), std::nullopt);
  EXPECT_TRUE(prepare("rec-2"));
}

// The transfer effects of closed recordings always reach the transfer; the legacy ones only with
// no recording of this handler on its way, and their answers only while no newer one is.
TEST_F(ProductionRecordingEffectHandlerTest, TransferEffectsAndStaleLegacyAnswers) {
  handle(effect::UploadClosedRecording{"old"});
  handle(effect::FinalizeClosedRecording{"old"});
  EXPECT_EQ(transfer->handled.size(), 2U);

  handle(effect::FinalizeRecording{});
  ASSERT_EQ(transfer->handled.size(), 3U);
  const ServiceEventSender legacy = transfer->sends.back();
  legacy(ServiceEvent{event::FinalizationSucceeded{}});
  EXPECT_EQ(events, std::vector<ServiceEvent>{event::FinalizationSucceeded{}});

  events.clear();
  ASSERT_TRUE(prepare());
  handle(effect::UploadProtectedWork{});
  EXPECT_EQ(transfer->handled.size(), 3U) << "dropped while a recording is active";
  handler->cancelRecording();
  legacy(ServiceEvent{event::FinalizationFailed{}});
  EXPECT_TRUE(events.empty()) << "answers of a request made before the last preparation are stale";
}

}  // namespace
}  // namespace lw::test
