// The ad-hoc recording runtime over the real recording owner, a capture session driven by the
// test and a real spool in a temporary folder. Spool calls run on a context of their own, so a
// test can act while a recording is being created.

#include "recording/ProductionAdHocRecordingRuntime.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/async/Task.h"
#include "recording/RecordingFakes.h"
#include "recording/SyntheticCaptureComposition.h"
#include "spool/SpoolPrivateRecords.h"
#include "support/RecordingLogSink.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

const Uuid kAttempt = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const Uuid kAttempt2 = *Uuid::parse("7F9619FF-8B86-D011-B42D-00CF4FC964FF");

ActiveDeviceSession runtimeSessionOf(std::int64_t protocolVersion) {
  return ActiveDeviceSession{"access.token-0000", WallDate{} + std::chrono::hours(24 * 365 * 60),
                             DeploymentURL::validate("https://deployment.example/"), "device-0001",
                             DeploymentID{"deployment-01"}, protocolVersion};
}

// Hands out the test's session builder and closer for every recording.
class FakeAssembler final : public ProductionAdHocCaptureAssembling {
 public:
  FakeAssembler(std::shared_ptr<FakeSessionBuilder> builder, std::shared_ptr<ProductionManifestClosing> closer)
      : builder_(std::move(builder)), closer_(std::move(closer)) {}
  std::shared_ptr<ProductionCaptureSessionBuilding> makeSessionBuilder(
      std::shared_ptr<ProductionSpoolSegmentSink>, CaptureCodecConfiguration codec,
      std::shared_ptr<ProductionManifestCloseFactsReceiving>) override {
    codecs.push_back(codec);
    return builder_;
  }
  std::shared_ptr<ProductionManifestClosing> makeManifestCloser(std::shared_ptr<EncryptedSpool>,
                                                                std::shared_ptr<const ProductionManifestCloseFactsProviding>,
                                                                std::int64_t uploads) override {
    concurrentUploads.push_back(uploads);
    return closer_;
  }
  std::vector<CaptureCodecConfiguration> codecs;
  std::vector<std::int64_t> concurrentUploads;

 private:
  std::shared_ptr<FakeSessionBuilder> builder_;
  std::shared_ptr<ProductionManifestClosing> closer_;
};

// Another runtime's recording, prepared by the owner as the associated runtime would.
asio::awaitable<void> prepareOthersRecording(std::shared_ptr<ProductionRecordingEffectHandler> owner,
                                             std::shared_ptr<FakeSessionBuilder> builder,
                                             std::shared_ptr<FakeCloser> closer, bool* accepted) {
  // Built apart from its co_await: g++ 12 destroys temporaries of a co_await expression twice.
  asio::awaitable<bool> preparation =
      owner->prepareRecording(ProductionRecordingContext{"associated-0001"}, builder, closer, nullptr);
  *accepted = co_await std::move(preparation);
}

class NoTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession, std::shared_ptr<DeviceSessionProviding>) override {
    co_return nullptr;
  }
};

std::vector<ServiceEvent> failed(const Uuid& attempt, LocalRecordingStartFailure failure) {
  return {event::AdHocRecordingPreparationFailedFor{attempt, failure}};
}

class ProductionAdHocRecordingRuntimeTest : public SpoolStoreTest {
 protected:
  std::shared_ptr<ProductionAdHocRecordingRuntime> make(CaptureCodecConfiguration codec = kProductionCaptureCodec,
                                                        std::uint64_t seed = 7) {
    return ProductionAdHocRecordingRuntime::make({
        .coreQueue = context.get_executor(),
        .recording = owner,
        .transfer = DeferredClosedRecordingTransferOwner::make(context.get_executor(), makeShell()),
        .sessions = sessions,
        .spool = sharedSpool,
        .blocking = blocking.get_executor(),
        .captureAssembler = assembler,
        .codec = codec,
        .transferBuilder = std::make_shared<NoTransferBuilder>(),
        .clock = clock,
        .random = std::make_shared<SeededRandomSource>(seed),
        .logSink = logSink,
    });
  }

  void start(const Uuid& attempt, bool keepAnyLength = true) {
    runtime->setKeepAnyLength(keepAnyLength);
    runtime->start(effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, attempt, keepAnyLength}, send);
  }
  // Runs the core queue and the spool's context until neither has anything ready.
  void settle() {
    while (runReady(context) + runReady(blocking) > 0) {
    }
  }
  std::vector<std::string> recordingsInSpool() const {
    std::vector<std::string> ids;
    if (!std::filesystem::exists(root())) return ids;
    for (const auto& entry : std::filesystem::directory_iterator(root())) ids.push_back(entry.path().filename());
    return ids;
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& entry : logSink->entries()) messages.push_back(entry.message);
    return messages;
  }
  // The id the runtime's seeded randomness makes first.
  static std::string firstRecordingID() { return SeededRandomSource(7).uuid().lowercaseString(); }

  asio::io_context context;
  asio::io_context blocking;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      ContinuousInstant{}, std::chrono::sys_days{std::chrono::March / 2 / 2026} + 9h + 30min + 15s + 250ms);
  std::shared_ptr<EncryptedSpool> sharedSpool = makeSpool();
  std::shared_ptr<FakeCaptureSession> capture = std::make_shared<FakeCaptureSession>();
  std::shared_ptr<FakeSessionBuilder> builder = std::make_shared<FakeSessionBuilder>(capture);
  std::shared_ptr<FakeCloser> closer = std::make_shared<FakeCloser>(context.get_executor());
  std::shared_ptr<FakeAssembler> assembler = std::make_shared<FakeAssembler>(builder, closer);
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  std::shared_ptr<ProductionRecordingEffectHandler> owner =
      ProductionRecordingEffectHandler::make(context.get_executor(), transfer, makeShell(), std::make_shared<NoLifecycle>());
  std::shared_ptr<CachedDeviceSessions> sessions = std::make_shared<CachedDeviceSessions>();
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<ProductionAdHocRecordingRuntime> runtime = make();
  std::vector<ServiceEvent> events;
  ServiceEventSender send = [this](ServiceEvent event) { events.push_back(std::move(event)); };
};

// A start with a paired device: the recording is created under the session's ids with the
// effect's keep-any-length choice, the system mix is captured, and the confirmed run's closed
// recording is claimed once.
TEST_F(ProductionAdHocRecordingRuntimeTest, AStartRecordsTheSystemMixUnderTheCachedSession) {
  sessions->cached = runtimeSessionOf(2);
  start(kAttempt, false);
  EXPECT_TRUE(events.empty()) << "start returns before anything is reported";
  settle();

  EXPECT_EQ(events, std::vector<ServiceEvent>{event::AdHocRecordingStartedFor{kAttempt}});
  ASSERT_TRUE(runtime->fields().activeRecordingID);
  const std::string id = *runtime->fields().activeRecordingID;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(capture->candidates, std::vector<std::string>{"system-mix"});
  EXPECT_EQ(assembler->codecs, std::vector<CaptureCodecConfiguration>{kProductionCaptureCodec});
  EXPECT_EQ(assembler->concurrentUploads, std::vector<std::int64_t>{1});
  EXPECT_EQ(owner->active()->context.clientRecordingID, id);
  EXPECT_EQ(sessions->asks, 0) << "the cached session is never refreshed";

  SpoolManifest expected;
  expected.clientRecordingID = id;
  expected.deviceID = "device-0001";
  expected.deploymentID = "deployment-01";
  expected.createdAt = "2026-03-02T09:30:15Z";
  expected.observedTarget = SpoolObservedTarget{"macos", "unknown", std::nullopt, "2026-03-02T09:30:15Z"};
  expected.codec = SpoolCodec{"m4a", "aac-lc", 48'000, 1, 64'000};
  EXPECT_EQ(sharedSpool->loadManifest(id), expected);
  const std::optional<LocalRecordingPolicy> policy = sharedSpool->loadLocalRecordingPolicy(id);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->keepAnyLength);

  EXPECT_FALSE(runtime->owns("another-recording"));
  EXPECT_TRUE(runtime->owns(id));
  EXPECT_FALSE(runtime->owns(id)) << "at most once per run";
}

// Without a session, or with one of another protocol, the recording carries the placeholders
// that the spool binds to a deployment later.
TEST_F(ProductionAdHocRecordingRuntimeTest, WithoutAUsableSessionTheRecordingCarriesThePlaceholders) {
  std::uint64_t seed = 10;
  const std::vector<std::optional<ActiveDeviceSession>> unusable = {std::nullopt, runtimeSessionOf(1)};
  for (const std::optional<ActiveDeviceSession>& session : unusable) {
    SCOPED_TRACE(session ? "protocol 1" : "no session");
    runtime = make(kProductionCaptureCodec, ++seed);
    sessions->cached = session;
    events.clear();
    start(kAttempt);
    settle();
    ASSERT_EQ(events, std::vector<ServiceEvent>{event::AdHocRecordingStartedFor{kAttempt}});
    const SpoolManifest manifest = sharedSpool->loadManifest(*runtime->fields().activeRecordingID);
    EXPECT_EQ(manifest.deviceID, kUnpairedDeviceID);
    EXPECT_EQ(manifest.deploymentID, kUnpairedDeploymentID);
    owner->abandonRecording();
    settle();
  }
}

TEST_F(ProductionAdHocRecordingRuntimeTest, ASecondStartWhileOneIsInProgressIsRefusedLater) {
  start(kAttempt);
  start(kAttempt2);
  EXPECT_TRUE(events.empty());
  settle();
  EXPECT_EQ(events, (std::vector<ServiceEvent>{
                        event::AdHocRecordingPreparationFailedFor{kAttempt2, LocalRecordingStartFailure::runtimeUnavailable},
                        event::AdHocRecordingStartedFor{kAttempt}}));
  EXPECT_EQ(logged(), std::vector<std::string>{"Local recording runtime unavailable: runtime_operation_pending"});
}

TEST_F(ProductionAdHocRecordingRuntimeTest, ACodecNotAcceptedForProductionRefusesEveryStart) {
  CaptureCodecConfiguration diagnostic = kProductionCaptureCodec;
  diagnostic.decision = CaptureCodecConfiguration::Decision::validationRequired;
  runtime = make(diagnostic);
  start(kAttempt);
  settle();
  EXPECT_EQ(events, failed(kAttempt, LocalRecordingStartFailure::runtimeUnavailable));
  EXPECT_EQ(logged(), std::vector<std::string>{"Local recording runtime unavailable: codec_not_accepted"});
  EXPECT_FALSE(runtime->fields().operation);
  EXPECT_TRUE(recordingsInSpool().empty());
}

// Cancelled before its task first looked: nothing is sent, nothing created, and the recording
// the owner holds for someone else is left alone.
TEST_F(ProductionAdHocRecordingRuntimeTest, ACancelBeforeTheFirstCheckLeavesNoTrace) {
  bool othersAccepted = false;
  spawnTask(context.get_executor(), prepareOthersRecording(owner, builder, closer, &othersAccepted));
  settle();
  ASSERT_TRUE(othersAccepted);

  start(kAttempt);
  runtime->cancel(effect::CancelAdHocRecording{kAttempt});
  settle();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(recordingsInSpool().empty());
  ASSERT_TRUE(owner->active());
  EXPECT_EQ(owner->active()->context.clientRecordingID, "associated-0001");
  EXPECT_FALSE(runtime->fields().operation);
}

// Cancelled while the owner prepares the capture: the preparation ends superseded, silently.
// Cancelled once it was prepared, while the spool creates the recording: the owner's recording
// is given up, the spool's stays, and nothing is sent. Either way the owner is free again.
TEST_F(ProductionAdHocRecordingRuntimeTest, ACancelDuringTheStartGivesUpTheOwnersRecordingSilently) {
  builder->hold = true;
  start(kAttempt);
  settle();
  ASSERT_TRUE(owner->isPreparing());
  runtime->cancel(effect::CancelAdHocRecording{kAttempt});
  builder->gates.at(0)->open();
  settle();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(owner->isPreparing());
  EXPECT_FALSE(owner->active());
  EXPECT_TRUE(recordingsInSpool().empty());

  builder->hold = false;
  start(kAttempt2);
  runReady(context);
  ASSERT_TRUE(owner->active()) << "prepared; the spool's call waits on its context";
  runtime->cancel(effect::CancelAdHocRecording{kAttempt2});
  settle();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(owner->active());
  EXPECT_EQ(recordingsInSpool().size(), 1U);
  EXPECT_TRUE(capture->candidates.empty()) << "no capture was begun";

  start(kAttempt);
  settle();
  EXPECT_EQ(events, std::vector<ServiceEvent>{event::AdHocRecordingStartedFor{kAttempt}});
}

// Each failure reaches the state machine once, with its kind, and leaves the owner free.
TEST_F(ProductionAdHocRecordingRuntimeTest, FailedStartsReportTheirKind) {
  // The owner holds another recording.
  bool othersAccepted = false;
  spawnTask(context.get_executor(), prepareOthersRecording(owner, builder, closer, &othersAccepted));
  settle();
  ASSERT_TRUE(othersAccepted);
  start(kAttempt);
  settle();
  EXPECT_EQ(events, failed(kAttempt, LocalRecordingStartFailure::runtimeUnavailable));
  EXPECT_EQ(logged(), std::vector<std::string>{"Local recording runtime unavailable: recording_owner_active"});
  EXPECT_EQ(owner->active()->context.clientRecordingID, "associated-0001");
  EXPECT_TRUE(recordingsInSpool().empty());
  owner->abandonRecording();

  // The spool cannot create the recording: one of that id is in the way.
  events.clear();
  sharedSpool->createAdHocRecording(openManifest(firstRecordingID()), false);
  runtime = make();
  start(kAttempt);
  settle();
  EXPECT_EQ(events, failed(kAttempt, LocalRecordingStartFailure::storageUnavailable));
  // The log says what the storage answered.
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged().back(), "The recording storage did not take the new recording " + firstRecordingID() +
                                 ": duplicatePart");
  EXPECT_FALSE(owner->active());
  EXPECT_FALSE(runtime->fields().operation);

  // The capture does not start.
  events.clear();
  capture->failStart = true;
  start(kAttempt2);
  settle();
  EXPECT_EQ(events, failed(kAttempt2, LocalRecordingStartFailure::captureUnavailable));
  EXPECT_FALSE(owner->active());
  EXPECT_FALSE(runtime->fields().operation);
}

// The relay's rules, event by event, before and after the start was confirmed.
TEST_F(ProductionAdHocRecordingRuntimeTest, TheRelayConfirmsFailsOrPassesEachEventOfTheCurrentRun) {
  using Failed = event::AdHocRecordingPreparationFailedFor;
  constexpr std::uint64_t kRun = 4;
  const std::string id = "3f0c1d52-7a0e-4d7e-9a55-0b8f0d0e2c11";
  struct Row {
    std::string name;
    bool confirmed;
    std::uint64_t run;
    ServiceEvent event;
    std::vector<ServiceEvent> sent;
    bool operationAfter;
    bool confirmedAfter;
    bool runAfter;
  };
  const std::vector<Row> rows = {
      {"degraded before the start", false, kRun, event::TrackDegraded{AudioTrack::system}, {}, true, false, true},
      {"failed track before the start", false, kRun, event::TrackFailed{AudioTrack::microphone}, {}, true, false, true},
      {"system audio before the start", false, kRun, event::SystemAudioCaptureStarted{},
       {event::SystemAudioCaptureStarted{}}, true, false, true},
      {"started", false, kRun, event::RecordingStarted{}, {event::AdHocRecordingStartedFor{kAttempt}}, false, true, true},
      {"start failed", false, kRun, event::RecordingStartFailed{},
       {Failed{kAttempt, LocalRecordingStartFailure::captureUnavailable}}, false, false, false},
      {"anything else before the start", false, kRun, event::ClosedRecordingReadyForUpload{id},
       {Failed{kAttempt, LocalRecordingStartFailure::unknown}}, false, false, false},
      {"an earlier run's start", false, kRun - 1, event::RecordingStarted{}, {}, true, false, true},
      {"degraded after the start", true, kRun, event::TrackDegraded{AudioTrack::system},
       {event::TrackDegraded{AudioTrack::system}}, false, true, true},
      {"start failed after the start", true, kRun, event::RecordingStartFailed{}, {}, false, true, true},
      {"started again", true, kRun, event::RecordingStarted{}, {}, false, true, true},
      {"another recording closed", true, kRun, event::ClosedRecordingReadyForUpload{"another-recording"}, {}, false,
       true, true},
      {"its recording closed", true, kRun, event::ClosedRecordingReadyForUpload{id},
       {event::ClosedRecordingReadyForUpload{id}}, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& fields = runtime->fieldsForTesting();
    fields = {};
    fields.operation = row.confirmed ? std::nullopt : std::optional(kAttempt);
    fields.pendingContext = row.confirmed ? std::nullopt : std::optional(ProductionRecordingContext{id});
    fields.activeRunGeneration = kRun;
    fields.nextRunGeneration = kRun;
    fields.activeRecordingID = id;
    fields.startWasConfirmed = row.confirmed;
    events.clear();
    runtime->relayRunEvent(kAttempt, row.run, send, row.event);
    EXPECT_EQ(events, row.sent);
    EXPECT_EQ(fields.operation.has_value(), row.operationAfter);
    EXPECT_EQ(fields.startWasConfirmed, row.confirmedAfter);
    EXPECT_EQ(fields.activeRunGeneration.has_value(), row.runAfter);
  }
}

// Over the real capture handler: track health that arrives while the capture starts is held
// until the start is confirmed, then relayed; owns() is false until then.
TEST_F(ProductionAdHocRecordingRuntimeTest, TrackHealthDuringTheStartFollowsTheConfirmation) {
  capture->eventsAtStart = {degradedPayload(CaptureTrack::system)};
  capture->holdStarts = true;
  start(kAttempt);
  settle();
  ASSERT_EQ(capture->startGates.size(), 1U);
  const std::string id = *runtime->fields().activeRecordingID;
  EXPECT_FALSE(runtime->owns(id));
  EXPECT_TRUE(events.empty());

  capture->startGates.at(0)->open();
  settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), ServiceEvent{event::AdHocRecordingStartedFor{kAttempt}});
  EXPECT_NE(std::find(events.begin(), events.end(), ServiceEvent{event::TrackDegraded{AudioTrack::system}}), events.end());
  EXPECT_TRUE(runtime->owns(id));
}

}  // namespace
}  // namespace lw::test
