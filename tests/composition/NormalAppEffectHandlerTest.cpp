#include "composition/NormalAppEffectHandler.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connection/DeviceSessionProviding.h"
#include "connection/HttpTransport.h"
#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/RecordingFakes.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/RecordingRetentionSidecar.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolProviders.h"
#include "state/AppState.h"
#include "state/Transitions.h"
#include "support/InMemoryKeychain.h"
#include "support/RecordingLogSink.h"
#include "support/SpoolStoreFixture.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::runReady;

// Keeps each effect it is handed, under the name of the route.
class FakeOwner final : public AppEffectHandling, public ExternalURLHandling {
 public:
  FakeOwner(std::string name, std::vector<std::string>& routes) : name_(std::move(name)), routes_(routes) {}
  void handle(const AppEffect&, const ServiceEventSender& send) override {
    routes_.push_back(name_);
    lastSend = send;
  }
  ServiceEventSender lastSend;
  void handleExternalURL(const std::string&, const ServiceEventSender&) override { routes_.push_back(name_ + ":url"); }
  void shutdown() override { routes_.push_back(name_ + ":shutdown"); }

 private:
  std::string name_;
  std::vector<std::string>& routes_;
};

// Counts the quit's close; sends nothing.
class ClosingTransport final : public HttpTransport {
 public:
  asio::awaitable<HttpResponse> send(HttpRequest) override { throw HttpTransportError(HttpTransportError::Code::transferFailed); }
  void close() override { ++closes; }
  int closes = 0;
};

class FakeSessions final : public DeviceSessionProviding {
 public:
  asio::awaitable<ActiveDeviceSession> session(double, std::optional<std::string>) override {
    throw std::runtime_error("no session");
  }
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override { co_return std::nullopt; }
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }
};

class FakeServices final : public RecordingCompositionServices, public RetainedRecordingFlowing {
 public:
  asio::awaitable<std::shared_ptr<AppEffectHandling>> installAdHocRecordingRuntime(
      std::shared_ptr<NormalAppEffectHandler>) override {
    auto gate = std::make_shared<Gate>();
    installGates.push_back(gate);
    co_await gate->wait();
    co_return installs;
  }
  asio::awaitable<std::vector<ProcessingWatch>> refreshRetainedRecordingStatuses(ServiceEventSender) override {
    ++passes;
    co_return watchesAfterPass;
  }
  asio::awaitable<ProcessingPollResult> pollProcessingWatches(std::vector<ProcessingWatch> watches,
                                                              ServiceEventSender) override {
    ++polls;
    const bool changed = !pollChanges.empty() && pollChanges.front();
    if (!pollChanges.empty()) pollChanges.pop_front();
    co_return ProcessingPollResult{watches, changed};
  }
  asio::awaitable<void> requestRecordingReprocess(std::string recordingID, ServiceEventSender send) override {
    reprocessRuns.push_back(recordingID);
    auto gate = std::make_shared<Gate>();
    flowGates.push_back(gate);
    co_await gate->wait();
    send(event::ReprocessRequested{recordingID});
  }
  asio::awaitable<void> reuploadRetainedRecording(std::string recordingID, ServiceEventSender send) override {
    send(event::ReuploadCompleted{recordingID});
    co_return;
  }

  std::shared_ptr<AppEffectHandling> installs;
  std::vector<std::shared_ptr<Gate>> installGates;
  std::vector<ProcessingWatch> watchesAfterPass;
  std::deque<bool> pollChanges;
  std::vector<std::string> reprocessRuns;
  std::vector<std::shared_ptr<Gate>> flowGates;
  int passes = 0;
  int polls = 0;
};

class NoTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession, std::shared_ptr<DeviceSessionProviding>) override {
    co_return nullptr;
  }
};

class NormalAppEffectHandlerTest : public ::testing::Test {
 protected:
  bool withRecoveryTransfer = false;
  // Without `withSpool` the handler has no spool and no session provider.
  std::shared_ptr<NormalAppEffectHandler> make(bool withSpool) {
    NormalAppEffectHandler::Dependencies deps;
    deps.coreQueue = context.get_executor();
    const auto pairing = std::make_shared<FakeOwner>("pairing", routes);
    deps.pairing = pairing;
    deps.pairingURLs = pairing;
    deps.capture = std::make_shared<FakeOwner>("capture", routes);
    deps.transfer = std::make_shared<FakeOwner>("transfer", routes);
    deps.notifications = std::make_shared<FakeOwner>("notifications", routes);
    deps.inertAdHoc = inertAdHoc;
    deps.fallback = test::makeShell();
    deps.services = services;
    deps.clock = clock;
    deps.sleeper = clock;
    deps.transferAskedFor = [this](const std::string& recordingID) { askedFor.push_back(recordingID); };
    deps.transports = {transport, transport};
    if (withSpool) {
      auto random = std::make_shared<SystemRandomness>();
      spool = std::make_shared<EncryptedSpool>(
          temp.path() / "Recordings", std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
          std::make_shared<FileSystemCapacity>(), std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
      deps.recoverySpool = NormalAppEffectHandler::SharedSpool{spool, context.get_executor()};
      deps.sessionProvider = std::make_shared<FakeSessions>();
      deps.retainedFlows = services;
      if (withRecoveryTransfer) {
        deps.deferredTransferOwner = DeferredClosedRecordingTransferOwner::make(context.get_executor(), deps.fallback);
        deps.recoveryTransferBuilder = std::make_shared<NoTransferBuilder>();
      }
    }
    made.push_back(NormalAppEffectHandler::make(std::move(deps)));
    return made.back();
  }

  // Lets every held task end, so that no suspended task outlives the test.
  void TearDown() override {
    for (const auto& handler : made) handler->shutdown();
    for (const auto& gate : services->installGates) gate->open();
    for (const auto& gate : services->flowGates) gate->open();
    runReady(context);
  }

  // Handles the effect; the events sent before handle() returned, then those sent after.
  std::pair<std::vector<ServiceEvent>, std::vector<ServiceEvent>> run(NormalAppEffectHandler& handler,
                                                                      const AppEffect& effect) {
    sent.clear();
    handler.handle(effect, send);
    std::vector<ServiceEvent> during = sent;
    runReady(context);
    std::vector<ServiceEvent> after(sent.begin() + static_cast<std::ptrdiff_t>(during.size()), sent.end());
    return {during, after};
  }

  asio::io_context context;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<test::RecordingLogSink> logSink = std::make_shared<test::RecordingLogSink>();
  std::shared_ptr<AppEffectHandling> inertAdHoc = AdHocRecordingEffectHandler::make(
      context.get_executor(), test::makeShell(), nullptr, makeAdHocRecordingLogger(logSink));
  test::TempDirectory temp;
  std::shared_ptr<test::InMemoryKeychain> keychain = std::make_shared<test::InMemoryKeychain>();
  SpoolLockRegistry locks;
  // The spool of the handler last made with one.
  std::shared_ptr<EncryptedSpool> spool;
  std::vector<std::shared_ptr<NormalAppEffectHandler>> made;
  std::vector<std::string> routes;
  std::vector<std::string> askedFor;
  std::shared_ptr<ClosingTransport> transport = std::make_shared<ClosingTransport>();
  std::vector<ServiceEvent> sent;
  ServiceEventSender send = [this](ServiceEvent event) { sent.push_back(std::move(event)); };
};

const Uuid kOp = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const Uuid kOp2 = *Uuid::parse("7F9619FF-8B86-D011-B42D-00CF4FC964FF");

// Every effect, the route it takes in a handler without spool, session provider or associated
// runtime, and the answer that comes back (from the fallback at once, or from a task later).
TEST_F(NormalAppEffectHandlerTest, RoutesEveryEffectAndAnswersWhereNoServiceExists) {
  const AssociatedRecordingPlan plan{};
  struct Row {
    AppEffect effect;
    std::string route;  // empty: no owner sees it
    std::vector<ServiceEvent> during;
    std::vector<ServiceEvent> after;
  };
  const std::vector<Row> rows = {
      {effect::RequestCaptureClaim{}, "", {event::ServiceUnavailable{UnavailableOperation::claim}}, {}},
      {effect::BeginRecording{}, "capture", {}, {}},
      {effect::StopRecording{}, "capture", {}, {}},
      {effect::FinalizeRecording{}, "transfer", {}, {}},
      {effect::UploadProtectedWork{}, "transfer", {}, {}},
      {effect::UploadClosedRecording{"r1"}, "transfer", {}, {}},
      {effect::FinalizeClosedRecording{"r1"}, "transfer", {}, {}},
      {effect::ResolveAssociatedMeetingContext{kOp}, "", {}, {event::AssociatedMeetingContextFailedFor{kOp, true}}},
      {effect::BeginAssociatedRecording{plan, kOp, true}, "", {},
       {event::AssociatedRecordingPreparationFailedFor{kOp, true}}},
      {effect::RetryAssociatedRecording{plan, kOp, true}, "", {}, {event::AssociatedCreateOutcomeUnknownFor{kOp}}},
      {effect::StopAssociatedHeartbeat{"r1"}, "", {}, {}},
      {effect::CancelAssociatedRecording{"r1", kOp}, "", {},
       {event::AssociatedCancellationFailedFor{"r1", kOp, true}}},
      {effect::CancelAssociatedRecordingStart{kOp}, "", {}, {}},
      {effect::StopAssociatedRecordingLocally{"r1"}, "", {},
       {event::UnknownExternalOutcome{UnknownOperation::recordingStop}}},
      {effect::RetryLateAssociatedCreateReconciliation{}, "", {},
       {event::AssociatedLateCreateReconciliationFailed{true}}},
      {effect::DeleteConfirmedLocalBackup{"r1", kOp}, "", {}, {event::BackupDeletionFailed{"r1"}}},
      {effect::DeleteFailedRecording{"r1", kOp}, "", {},
       {event::FailedRecordingDeletionFailed{"r1", "local_cleanup_failed"}}},
      {effect::RetryUploadAfterPendingDeletion{"r1"}, "", {}, {event::UploadFailedFor{"r1"}}},
      {effect::RequestRecordingReprocess{"r1"}, "", {},
       {event::ReprocessRequestFailed{"r1", "authentication_required"}}},
      {effect::ReuploadRetainedRecording{"r1"}, "", {}, {event::ReuploadFailed{"r1", "authentication_required"}}},
      {effect::SaveDeployment{}, "pairing", {}, {}},
      {effect::RestoreConnection{}, "pairing", {}, {}},
      {effect::BeginPairing{}, "pairing", {}, {}},
      {effect::Disconnect{}, "pairing", {}, {}},
      {effect::TerminateApplication{}, "pairing", {}, {}},
      {effect::RefreshSystemPermissionStatus{}, "pairing", {}, {}},
      {effect::RequestSystemPermissions{}, "pairing", {}, {}},
      {effect::ScheduleBootstrapDeadline{}, "", {}, {}},
      {effect::CancelPairingDeadline{}, "", {}, {}},
      {effect::ScheduleMicrophoneStop{}, "", {}, {}},
      {effect::RequestNotificationAuthorization{}, "notifications", {}, {}},
      {effect::RefreshNotificationAuthorization{}, "notifications", {}, {}},
      {effect::RefreshNotificationAuthorizationForBootstrap{}, "notifications", {}, {}},
      {effect::DeliverRecordingNotification{}, "notifications", {}, {}},
      {effect::ShowPermissionExplanation{}, "", {}, {}},
      {effect::DownloadUpdate{}, "", {event::ServiceUnavailable{UnavailableOperation::update}}, {}},
      {effect::InstallUpdate{}, "", {event::ServiceUnavailable{UnavailableOperation::update}}, {}},
      {effect::InvalidateAdHocRecordingRuntime{}, "", {}, {}},
  };
  const auto handler = make(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route + " / case " + std::to_string(row.effect.index()));
    routes.clear();
    const auto [during, after] = run(*handler, row.effect);
    EXPECT_EQ(routes, row.route.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.route});
    EXPECT_EQ(during, row.during);
    EXPECT_EQ(after, row.after);
  }
}

// Whoever listens hears of each closed recording's transfer before it is routed, of nothing else.
TEST_F(NormalAppEffectHandlerTest, EveryClosedRecordingTransferIsToldBeforeItIsRouted) {
  const auto handler = make(false);
  handler->handle(effect::UploadClosedRecording{"r1"}, send);
  handler->handle(effect::RequestRecordingReprocess{"r3"}, send);
  handler->handle(effect::FinalizeClosedRecording{"r2"}, send);
  EXPECT_EQ(askedFor, (std::vector<std::string>{"r1", "r2"}));
  runReady(context);
}

// The quit ends the transfers where they are and closes every transport, so that nothing new
// goes out; the pairing handler shuts down too.
TEST_F(NormalAppEffectHandlerTest, TheShutdownEndsTheTransfersAndClosesTheTransports) {
  const auto handler = make(false);
  handler->shutdown();
  EXPECT_EQ(routes, (std::vector<std::string>{"pairing:shutdown", "transfer:shutdown"}));
  EXPECT_EQ(transport->closes, 2);
}

TEST_F(NormalAppEffectHandlerTest, ClosedRecordingsTakeTheRecoveryTransferOnlyWithOwnerSpoolAndBuilder) {
  const auto handler = make(true);
  run(*handler, effect::UploadClosedRecording{"r1"});
  EXPECT_EQ(routes, std::vector<std::string>{"transfer"});

  // With all three the recording is held against the spool first: one it does not hold is refused.
  withRecoveryTransfer = true;
  const auto guarded = make(true);
  routes.clear();
  const auto [during, after] = run(*guarded, effect::UploadClosedRecording{"rec-unknown-001"});
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(during.empty());
  const std::vector<ServiceEvent> refused{event::UploadPreflightFailedFor{"rec-unknown-001", "recovery_blocked"}};
  EXPECT_EQ(after, refused);
}

TEST_F(NormalAppEffectHandlerTest, AdHocStartDuringPreparationIsRefusedByTheInertHandler) {
  const auto handler = make(false);
  handler->handle(effect::PrepareAdHocRecordingRuntime{kOp}, send);
  runReady(context);
  const auto [during, after] = run(*handler, effect::BeginAdHocRecording{FixedSystemCaptureTarget{}, kOp2, false});
  ASSERT_EQ(during.size() + after.size(), 1u);
  const ServiceEvent answer = during.empty() ? after.front() : during.front();
  EXPECT_TRUE(answer.is<event::AdHocRecordingPreparationFailedFor>());
  EXPECT_EQ(handler->adHoc(), inertAdHoc);
}

TEST_F(NormalAppEffectHandlerTest, OnlyTheCurrentPreparationAnswersAndInstalls) {
  const auto prepared = std::make_shared<FakeOwner>("prepared", routes);
  services->installs = prepared;
  struct Case {
    std::string name;
    bool secondPreparation;  // else an invalidation follows the first preparation
  };
  for (const Case& c : {Case{"prepare twice", true}, Case{"prepare, invalidate", false}}) {
    SCOPED_TRACE(c.name);
    const auto handler = make(true);
    sent.clear();
    handler->handle(effect::PrepareAdHocRecordingRuntime{kOp}, send);
    runReady(context);
    if (c.secondPreparation) {
      handler->handle(effect::PrepareAdHocRecordingRuntime{kOp2}, send);
    } else {
      handler->handle(effect::InvalidateAdHocRecordingRuntime{}, send);
    }
    runReady(context);
    for (const auto& gate : services->installGates) gate->open();
    runReady(context);
    const std::vector<ServiceEvent> answers(sent.begin(), sent.end());
    std::vector<ServiceEvent> prepareAnswers;
    for (const auto& e : answers) {
      if (e.is<event::AdHocRecordingRuntimePreparedFor>() || e.is<event::AdHocRecordingRuntimeUnavailableFor>()) {
        prepareAnswers.push_back(e);
      }
    }
    if (c.secondPreparation) {
      EXPECT_EQ(prepareAnswers, std::vector<ServiceEvent>{event::AdHocRecordingRuntimePreparedFor{kOp2}});
      EXPECT_EQ(handler->adHoc(), prepared);
      EXPECT_TRUE(handler->retentionSweepRunning());
    } else {
      EXPECT_TRUE(prepareAnswers.empty());
      EXPECT_EQ(handler->adHoc(), inertAdHoc);
      EXPECT_FALSE(handler->retentionSweepRunning());
    }
    handler->shutdown();
    runReady(context);
  }
}

TEST_F(NormalAppEffectHandlerTest, InvalidationThenPreparationNeverCancelsTheNewOne) {
  services->installs = nullptr;  // the build fails: the answer is "unavailable"
  const auto handler = make(false);
  handler->handle(effect::InvalidateAdHocRecordingRuntime{}, send);
  handler->handle(effect::PrepareAdHocRecordingRuntime{kOp}, send);
  runReady(context);
  for (const auto& gate : services->installGates) gate->open();
  runReady(context);
  EXPECT_EQ(sent, std::vector<ServiceEvent>{event::AdHocRecordingRuntimeUnavailableFor{kOp}});
  EXPECT_EQ(handler->adHoc(), inertAdHoc);
}

// What the recording owner reports reaches the state machine through the capture relay: a
// readiness only after the short-recording rule ran over the spool, anything else at once, and
// nothing once the handler is gone.
TEST_F(NormalAppEffectHandlerTest, CaptureEventsPassTheShortRecordingRuleFirst) {
  struct Row {
    std::string name;
    bool withSpool;
    ServiceEvent reported;
    std::vector<std::string> expected;  // the kinds of events that reach the coordinator
  };
  const std::vector<Row> rows = {
      {"ready, no spool", false, event::ClosedRecordingReadyForUpload{"r1"}, {"ready"}},
      // The spool holds no such recording: the check fails, and the protected work is counted anew.
      {"ready, spool", true, event::ClosedRecordingReadyForUpload{"r1"}, {"policy_failed", "protected_work"}},
      {"other event, spool", true, event::UploadFailedFor{"r1"}, {"other"}},
  };
  const auto kind = [](const ServiceEvent& e) -> std::string {
    if (e.is<event::ClosedRecordingReadyForUpload>()) return "ready";
    if (e.is<event::ClosedRecordingPolicyFailed>()) return "policy_failed";
    if (e.is<event::ProtectedWorkChanged>()) return "protected_work";
    if (e.is<event::RecoveredClosedRecordings>()) return "recovered";
    return "other";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto handler = make(row.withSpool);
    handler->handle(effect::BeginRecording{}, send);
    const auto capture = std::dynamic_pointer_cast<FakeOwner>(handler->dependencies().capture);
    sent.clear();
    capture->lastSend(row.reported);
    runReady(context);
    std::vector<std::string> kinds;
    for (const auto& e : sent) kinds.push_back(kind(e));
    EXPECT_EQ(kinds, row.expected);

    made.clear();
    handler.reset();
    sent.clear();
    capture->lastSend(row.reported);
    runReady(context);
    EXPECT_TRUE(sent.empty());
  }
}

// The transfer's answers pass through unchanged; a finalization reaches the state machine first,
// and then, with a spool, the retention sweep starts anew and the protected work is counted again
// (no retention sidecar: no cleanup report). Nothing follows once the handler is shut down or gone.
TEST_F(NormalAppEffectHandlerTest, AFinalizationIsReportedBeforeWhatFollowsFromIt) {
  for (const bool withSpool : {false, true}) {
    SCOPED_TRACE(withSpool);
    auto handler = make(withSpool);
    handler->handle(effect::FinalizeRecording{}, send);
    const auto transfer = std::dynamic_pointer_cast<FakeOwner>(handler->dependencies().transfer);
    sent.clear();
    transfer->lastSend(event::UploadFailedFor{"r1"});
    transfer->lastSend(event::FinalizationSucceededFor{"r1"});
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0], ServiceEvent{event::UploadFailedFor{"r1"}});
    EXPECT_EQ(sent[1], ServiceEvent{event::FinalizationSucceededFor{"r1"}});
    EXPECT_EQ(handler->retentionSweepRunning(), withSpool);
    runReady(context);
    std::vector<ServiceEvent> after(sent.begin() + 2, sent.end());
    for (const auto& e : after) EXPECT_FALSE(e.is<event::AutomaticBackupCleanupSucceeded>());
    EXPECT_EQ(std::ranges::any_of(after, [](const ServiceEvent& e) { return e.is<event::ProtectedWorkChanged>(); }),
              withSpool);

    // After the shutdown hook a late finalization is still reported, and starts no sweep.
    handler->shutdown();
    EXPECT_FALSE(handler->retentionSweepRunning());
    sent.clear();
    transfer->lastSend(event::FinalizationSucceededFor{"r1"});
    EXPECT_EQ(sent, std::vector<ServiceEvent>{event::FinalizationSucceededFor{"r1"}});
    EXPECT_FALSE(handler->retentionSweepRunning());
    runReady(context);

    made.clear();
    handler.reset();
    sent.clear();
    transfer->lastSend(event::FinalizationSucceededFor{"r1"});
    runReady(context);
    EXPECT_EQ(sent, std::vector<ServiceEvent>{event::FinalizationSucceededFor{"r1"}});
  }
}

// A prepared ad-hoc handler that keeps the completion of each start.
class HeldAdHoc final : public AppEffectHandling {
 public:
  void handle(const AppEffect&, const ServiceEventSender& send) override { completions.push_back(send); }
  std::vector<ServiceEventSender> completions;
};

// An invalidation while a start runs abandons that capture: later starts reach the inert
// handler, and the start's late answer passes through to the state machine unchanged, which
// refuses it because the session it belonged to is gone.
TEST_F(NormalAppEffectHandlerTest, InvalidationDuringAnAdHocStartAbandonsThatCapture) {
  const auto prepared = std::make_shared<HeldAdHoc>();
  services->installs = prepared;
  const auto handler = make(false);
  handler->handle(effect::PrepareAdHocRecordingRuntime{kOp}, send);
  runReady(context);
  services->installGates.front()->open();
  runReady(context);
  ASSERT_EQ(handler->adHoc(), prepared);

  handler->handle(effect::BeginAdHocRecording{FixedSystemCaptureTarget{}, kOp2, false}, send);
  ASSERT_EQ(prepared->completions.size(), 1u);
  handler->handle(effect::InvalidateAdHocRecordingRuntime{}, send);
  EXPECT_EQ(handler->adHoc(), inertAdHoc);

  sent.clear();
  prepared->completions.front()(event::AdHocRecordingStartedFor{kOp2});
  ASSERT_EQ(sent, std::vector<ServiceEvent>{event::AdHocRecordingStartedFor{kOp2}});
  const TransitionContext transitionContext{{}, {}, [] { return kOp; }};
  EXPECT_TRUE(transitionOnServiceEvent(AppState{}, sent.front(), transitionContext).rejection);
}

// The schedule: a full pass at once and then hourly, sleeps of at most 60 s, and polls of the
// watched recordings after 15 s, backing off to 30 and 60 s while nothing changes.
TEST_F(NormalAppEffectHandlerTest, RetentionSweepRunsHourlyPassesAndBacksOffItsPolls) {
  const auto handler = make(true);
  handler->handle(effect::RefreshNotificationAuthorization{}, send);
  runReady(context);
  EXPECT_EQ(services->passes, 1);
  EXPECT_EQ(clock->pendingSleepCount(), 1u);
  for (int minute = 1; minute < 60; ++minute) {
    clock->advance(60s);
    runReady(context);
  }
  EXPECT_EQ(services->passes, 1);
  EXPECT_EQ(services->polls, 0);
  clock->advance(60s);
  runReady(context);
  EXPECT_EQ(services->passes, 2);

  // A restart passes at once; from now on one recording is being processed.
  services->watchesAfterPass = {ProcessingWatch{"r1", "s1", "", true, false}};
  services->pollChanges = {false, false, true, false};
  handler->handle(effect::RefreshNotificationAuthorization{}, send);
  runReady(context);
  EXPECT_EQ(services->passes, 3);
  const std::vector<std::chrono::seconds> delays = {15s, 30s, 60s, 15s, 30s};
  int polls = 0;
  for (const auto delay : delays) {
    clock->advance(delay - 1s);
    runReady(context);
    EXPECT_EQ(services->polls, polls) << delay.count();
    clock->advance(1s);
    runReady(context);
    EXPECT_EQ(services->polls, ++polls) << delay.count();
  }
  handler->shutdown();
  runReady(context);
  EXPECT_EQ(clock->pendingSleepCount(), 0u);
}

TEST_F(NormalAppEffectHandlerTest, NoSweepWithoutSpoolAndSessionProvider) {
  const auto handler = make(false);
  handler->handle(effect::RefreshNotificationAuthorization{}, send);
  runReady(context);
  EXPECT_FALSE(handler->retentionSweepRunning());
  EXPECT_EQ(services->passes, 0);
}

// Against a real spool: each local effect on a recording the spool does not hold fails with
// its own event.
TEST_F(NormalAppEffectHandlerTest, LocalDeletionsAnswerFromTheSpool) {
  const auto handler = make(true);
  struct Row {
    AppEffect effect;
    std::vector<ServiceEvent> answers;
    std::vector<std::string> routes;
  };
  const std::vector<Row> rows = {
      {effect::DeleteConfirmedLocalBackup{"rec-0001-abcdef", kOp}, {event::BackupDeletionFailed{"rec-0001-abcdef"}}, {}},
      {effect::DeleteFailedRecording{"rec-0001-abcdef", kOp},
       {event::FailedRecordingDeletionFailed{"rec-0001-abcdef", "local_cleanup_failed"}},
       {}},
      // No pending deletion to take back: the spool refuses, and no upload starts.
      {effect::RetryUploadAfterPendingDeletion{"rec-0001-abcdef"}, {event::UploadFailedFor{"rec-0001-abcdef"}}, {}},
  };
  for (const Row& row : rows) {
    routes.clear();
    const auto [during, after] = run(*handler, row.effect);
    EXPECT_TRUE(during.empty());
    EXPECT_EQ(after, row.answers);
    EXPECT_EQ(routes, row.routes);
  }
}

struct ManifestSource : test::SpoolStoreTest {
  using test::SpoolStoreTest::openManifest;
};

// A closed recording of two parts in the handler's spool.
void recordClosed(EncryptedSpool& spool, const std::string& id) {
  spool.createAdHocRecording(ManifestSource::openManifest(id), true);
  for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
    const SpoolPrivatePartFile handle = spool.reservePart(id, SpoolTrack::microphone, sequence, test::kPartCodec);
    test::writeFileBytes(handle.destination, test::patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
    spool.commitPart(handle, sequence * 30'000, 30'000, test::partTiming(sequence));
  }
  spool.closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z", {}, {});
}

// The server finalized and confirmed the closed recording; its backup is retained.
void finalizeAndRetain(EncryptedSpool& spool, const std::string& id) {
  spool.markManifestFinalized(id, "server-" + id, "2026-03-01T10:05:00Z");
  RecordingRetentionSidecar::Retention retention;
  retention.state = RecordingRetentionSidecar::Retention::State::retained;
  retention.finalizedAt = "2026-03-01T10:05:00Z";
  retention.retainUntil = "2026-03-15T10:05:00Z";
  spool.saveRetentionSidecar(
      RecordingRetentionSidecar::validated(
          id, "server-" + id, {RecordingRetentionSidecar::Transfer::State::finalizedBackupRetained, 0, 0, {}},
          {RecordingRetentionSidecar::Finalization::State::confirmed,
           canonicalFinalizeDigest(spool.loadManifest(id))},
          retention),
      id);
}

// Against a real spool, each local effect where the spool lets it go through: the answer, the
// protected-work refresh after a deletion, and what is left on disk. A backup whose cleanup an
// earlier attempt prepared is only removed: preparing it again would be refused.
TEST_F(NormalAppEffectHandlerTest, LocalDeletionsThatTheSpoolAllows) {
  using RetentionState = RecordingRetentionSidecar::Retention::State;
  enum class Setup { retained, cleanupPending, closed, deletionBegun };
  struct Row {
    const char* name;
    Setup setup;
    AppEffect effect;
    std::optional<ServiceEvent> answer;  // none: the upload it starts answers
    bool refreshed;
    std::vector<std::string> routes;
  };
  const std::string id = "rec-0002-abcdef";
  const std::vector<Row> rows = {
      {"a retained backup", Setup::retained, effect::DeleteConfirmedLocalBackup{id, kOp},
       ServiceEvent{event::BackupDeletionSucceeded{id}}, true, {}},
      {"a backup whose cleanup was prepared", Setup::cleanupPending, effect::DeleteConfirmedLocalBackup{id, kOp},
       ServiceEvent{event::BackupDeletionSucceeded{id}}, true, {}},
      {"a failed recording", Setup::closed, effect::DeleteFailedRecording{id, kOp},
       ServiceEvent{event::FailedRecordingDeletionSucceeded{id}}, true, {}},
      {"a deletion taken back", Setup::deletionBegun, effect::RetryUploadAfterPendingDeletion{id}, std::nullopt,
       false, {"transfer"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handler = make(true);
    recordClosed(*spool, id);
    if (row.setup == Setup::retained || row.setup == Setup::cleanupPending) finalizeAndRetain(*spool, id);
    if (row.setup == Setup::cleanupPending) {
      spool->prepareExplicitDeletion(id, clock->wallNow(), "5F9619FF-8B86-D011-B42D-00CF4FC964FF", clock->wallNow());
    }
    if (row.setup == Setup::deletionBegun) {
      // A deletion not yet confirmed, of a recording whose server create is outstanding: the one
      // kind the spool lets be taken back.
      const std::filesystem::path marker = temp.path() / "Recordings" / spool_layout::failedDeletionMarkerName(id);
      const std::string json = R"({"clientRecordingID":")" + id +
                               R"(","confirmedAt":"2026-03-02T00:00:00Z","evidenceID":"confirmation-0001",)"
                               R"("serverDeletionConfirmed":false,"complete":false})";
      test::writeFileBytes(marker, std::vector<std::uint8_t>(json.begin(), json.end()));
      std::filesystem::permissions(marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      spool->upsertOperationLedgerEntry(
          RecordingDurableOperationState::validated({id, "create", "idem-key-0123456789abcdefgh"}, std::nullopt,
                                                    std::nullopt),
          id);
      ASSERT_TRUE(spool->loadFailedDeletionMarker(id));
    }
    routes.clear();

    const auto [during, after] = run(*handler, row.effect);
    EXPECT_TRUE(during.empty());
    if (row.answer) {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.front(), *row.answer);
    }
    const bool refreshed = std::any_of(after.begin(), after.end(), [](const ServiceEvent& event) {
      return event.getIf<event::ProtectedWorkChanged>() != nullptr;
    });
    EXPECT_EQ(refreshed, row.refreshed);
    EXPECT_EQ(routes, row.routes);
    switch (row.setup) {
      case Setup::retained:
      case Setup::cleanupPending: {
        const auto sidecar = spool->loadRetentionSidecar(id);
        ASSERT_TRUE(sidecar);
        EXPECT_EQ(sidecar->retention().state, RetentionState::removed);
        break;
      }
      case Setup::closed:
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "Recordings" / id));
        break;
      case Setup::deletionBegun:
        EXPECT_EQ(spool->loadFailedDeletionMarker(id), std::nullopt) << "the deletion was not taken back";
        EXPECT_TRUE(std::filesystem::exists(temp.path() / "Recordings" / id));
        break;
    }
    handler->shutdown();
    runReady(context);
    std::filesystem::remove_all(temp.path() / "Recordings");
    routes.clear();
  }
}

// Two reprocess requests for one recording never run side by side: the second starts once the
// first has answered, so both go out under the same durable identity.
TEST_F(NormalAppEffectHandlerTest, OneReprocessRunPerRecordingAtATime) {
  const auto handler = make(true);
  handler->handle(effect::RequestRecordingReprocess{"r1"}, send);
  handler->handle(effect::RequestRecordingReprocess{"r1"}, send);
  handler->handle(effect::RequestRecordingReprocess{"r2"}, send);
  runReady(context);
  EXPECT_EQ(services->reprocessRuns, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(handler->retentionSweepRunning());
  services->flowGates.front()->open();
  runReady(context);
  EXPECT_EQ(services->reprocessRuns, (std::vector<std::string>{"r1", "r2", "r1"}));
  // An accepted request restarts the sweep, which watches the server's processing.
  EXPECT_TRUE(handler->retentionSweepRunning());
  for (const auto& gate : services->flowGates) gate->open();
  runReady(context);
  EXPECT_EQ(sent, (std::vector<ServiceEvent>{event::ReprocessRequested{"r1"}, event::ReprocessRequested{"r2"},
                                             event::ReprocessRequested{"r1"}}));
  handler->shutdown();
  runReady(context);
}

}  // namespace
}  // namespace lw
