/*
 * Builds the capture runtime for a test and gives the test the means to drive it and read what
 * came out. The constructor saves a credential, then makes the broker with a first session and the
 * runtime on top of it; makeActive, recordIn and pendingCreateOf supply states without a full
 * capture start. A test pumps the io_context with run() or runUntil(), then reads two sides:
 * events() turns the queued ServiceEvents into short texts, and requestsTo() lists what reached
 * the fake deployment. One manual clock gives the date, the sleeps and the start time, so they
 * move when the test advances it.
 */
#pragma once

// The associated runtime with its real neighbours: the claim client and the token refresh over
// libcurl against a fake deployment over real TLS on loopback, the device-session broker, the
// production recording owner, and a spool in a temporary folder. Everything runs on the test's
// io_context; the HTTP exchanges run on the transport's thread, the credential store on the pool.


#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "association/AssociatedCaptureClaimHttpClient.h"
#include "association/ProductionAssociatedCaptureRuntime.h"
#include "connection/CredentialStore.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "recording/RecordingFakes.h"
#include "spool/ClosedRecordingFixture.h"
#include "support/InMemoryKeychain.h"
#include "support/SeededRandomSource.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
// Each test file gets its own copy: the fixture is its file's, as in a single-file suite.
namespace {


using Runtime = ProductionAssociatedCaptureRuntime;

constexpr const char* kDeviceID = "device_0001";
constexpr const char* kDeploymentID = "deployment_0001";
// session() puts this token in the broker's first session, so a request that carries
// kRefreshedToken instead shows that a refresh came before it.
constexpr const char* kInitialToken = "access.token-0000";
// What the fake deployment's token refresh hands out.
constexpr const char* kRefreshedToken = "access.token-0001";
constexpr const char* kMeetingPath = "/api/v1/desktop/meeting-context";
constexpr const char* kRefreshPath = "/api/v1/desktop/token/refresh";
constexpr const char* kServerRecordingID = "recording_0001";

// The code goes into the JSON as it stands, so it must hold no quote or backslash. With "busy" and
// true the body is {"code":"busy","retryable":true,"request_id":"request_0001"}.
std::string errorBody(const std::string& code, bool retryable = false) {
  return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
         R"(,"request_id":"request_0001"})";
}

std::string cancelPath(const std::string& recordingID) {
  return "/api/v1/desktop/recordings/" + recordingID + "/capture-claim/cancel";
}

// The events the runtime sends, as short texts.
std::string describe(const ServiceEvent& event) {
  const auto flag = [](bool unknown) { return unknown ? std::string("(unknown)") : std::string("(definite)"); };
  if (event.is<event::AssociatedMeetingContextResolvedFor>()) return "context_resolved";
  if (const auto* e = event.getIf<event::AssociatedMeetingContextFailedFor>()) {
    return "context_failed" + flag(e->unknown);
  }
  if (const auto* e = event.getIf<event::AssociatedRecordingPreparationFailedFor>()) {
    return "preparation_failed" + flag(e->unknown);
  }
  if (event.is<event::AssociatedCreateRecoveryBlocked>()) return "create_recovery_blocked";
  if (event.is<event::AssociatedLateCreateRecoveryBlocked>()) return "late_create_recovery_blocked";
  if (event.is<event::AssociatedLateCreateReconciliationStarted>()) return "late_create_started";
  if (const auto* e = event.getIf<event::AssociatedLateCreateReconciliationFailed>()) {
    return "late_create_failed" + flag(e->unknown);
  }
  if (const auto* e = event.getIf<event::AssociatedCancellationSucceededFor>()) {
    return "cancelled(" + e->recordingID + ")";
  }
  if (const auto* e = event.getIf<event::AssociatedCancellationFailedFor>()) {
    return "cancel_failed(" + e->recordingID + ")" + flag(e->unknown);
  }
  if (event.is<event::AssociatedRecordingStartedFor>()) return "started";
  if (event.is<event::AssociatedCreateOutcomeUnknownFor>()) return "create_unknown";
  if (event.is<event::AssociatedLateCreateReconciled>()) return "late_create_reconciled";
  if (const auto* e = event.getIf<event::AssociatedHeartbeatFailedFor>()) {
    return "heartbeat_failed(" + e->recordingID + ")" + flag(e->unknown);
  }
  if (const auto* e = event.getIf<event::ProtectedWorkChanged>()) {
    return e->protectedWork == ProtectedWorkState::none ? "protected_work(none)" : "protected_work(protected)";
  }
  if (const auto* e = event.getIf<event::QueuedRecordingDiscarded>()) return "discarded(" + e->recordingID + ")";
  if (const auto* e = event.getIf<event::UnknownExternalOutcome>()) {
    return e->operation == UnknownOperation::recordingStop ? "stop_unknown" : "unknown_outcome";
  }
  if (event.is<event::RecordingStopped>()) return "recording_stopped";
  // An event without a text of its own still takes its place in the list, so a test that compares
  // the whole list notices an event it did not expect.
  return "other";
}

CaptureCodecConfiguration productionCodec() {
  return CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000,
                                   CaptureCodecConfiguration::Decision::acceptedForProduction};
}

AssociatedRecordingPlan planFor(const std::string& token) {
  MeetingContextRecommendation recommendation;
  recommendation.associationToken = token;
  return AssociatedRecordingPlan{recommendation};
}

// The real claim client, with a hook that runs on the core queue just before each create is sent.
class HookedClaimAPI final : public AssociatedCaptureClaimAPI {
 public:
  explicit HookedClaimAPI(std::shared_ptr<AssociatedCaptureClaimAPI> real) : real_(std::move(real)) {}
  asio::awaitable<MeetingContextResponse> meetingContext(DeploymentURL deployment, std::string accessToken,
                                                         MeetingContextRequest request,
                                                         CaptureClaimOperationIdentity identity) override {
    return real_->meetingContext(std::move(deployment), std::move(accessToken), std::move(request),
                                 std::move(identity));
  }
  asio::awaitable<AssociatedCaptureRecording> createAssociatedRecording(DeploymentURL deployment,
                                                                        std::string accessToken,
                                                                        RecordingCreateRequest request,
                                                                        RecordingOperationIdentity identity) override {
    // This method is no coroutine: the hook runs as soon as it is called, before the client's
    // awaitable exists. It must come before the moves below, which may empty the request. A test
    // can use it to change state at the last moment before a create.
    if (beforeCreate) beforeCreate(request);
    return real_->createAssociatedRecording(std::move(deployment), std::move(accessToken), std::move(request),
                                            std::move(identity));
  }
  asio::awaitable<CaptureClaimHeartbeat> heartbeat(DeploymentURL deployment, std::string accessToken,
                                                   std::string recordingID,
                                                   CaptureClaimOperationIdentity identity) override {
    return real_->heartbeat(std::move(deployment), std::move(accessToken), std::move(recordingID),
                            std::move(identity));
  }
  asio::awaitable<CaptureClaimCancellation> cancel(DeploymentURL deployment, std::string accessToken,
                                                   std::string recordingID,
                                                   CaptureClaimOperationIdentity identity) override {
    return real_->cancel(std::move(deployment), std::move(accessToken), std::move(recordingID), std::move(identity));
  }

  std::function<void(const RecordingCreateRequest&)> beforeCreate;

 private:
  std::shared_ptr<AssociatedCaptureClaimAPI> real_;
};

// Builds a FakeTransfer for each device session and remembers for which.
class FakeTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession session, std::shared_ptr<DeviceSessionProviding>) override {
    sessions.push_back(session);
    co_return std::make_shared<FakeTransfer>();
  }
  std::vector<ActiveDeviceSession> sessions;
};

// Hands the fixture's session builder and closer to every recording.
class FakeCaptureAssembler final : public ProductionAdHocCaptureAssembling {
 public:
  FakeCaptureAssembler(std::shared_ptr<ProductionCaptureSessionBuilding> builder,
                       std::shared_ptr<ProductionManifestClosing> closer)
      : builder_(std::move(builder)), closer_(std::move(closer)) {}
  std::shared_ptr<ProductionCaptureSessionBuilding> makeSessionBuilder(
      std::shared_ptr<ProductionSpoolSegmentSink>, CaptureCodecConfiguration,
      std::shared_ptr<ProductionManifestCloseFactsReceiving>) override {
    // The same builder goes to each recording, so what a test sets on builder_ or captureSession_
    // holds for later recordings too. The sink, the codec and the facts receiver are not used
    // here.
    return builder_;
  }
  std::shared_ptr<ProductionManifestClosing> makeManifestCloser(std::shared_ptr<EncryptedSpool>,
                                                                std::shared_ptr<const ProductionManifestCloseFactsProviding>,
                                                                std::int64_t uploads) override {
    closerUploads.push_back(uploads);
    return closer_;
  }
  std::vector<std::int64_t> closerUploads;

 private:
  std::shared_ptr<ProductionCaptureSessionBuilding> builder_;
  std::shared_ptr<ProductionManifestClosing> closer_;
};

// The manual clock's date in a zone the test sets.
class ZonedStartClock final : public CaptureStartClock {
 public:
  explicit ZonedStartClock(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  CaptureStartInstant now() const override { return CaptureStartInstant{clock_->wallNow(), identifier, offsetSeconds}; }
  // The two fields are independent: a test that changes the identifier must change the offset with
  // it. 3600 seconds is Zurich's winter offset, UTC+1.
  std::string identifier = "Europe/Zurich";
  std::int64_t offsetSeconds = 3600;

 private:
  std::shared_ptr<ManualClock> clock_;
};

// The broker and the runtime are null after the member initialisers and are made in the
// constructor body, once the members that session() and makeRuntime() read exist.
class ProductionAssociatedCaptureRuntimeTest : public ClosedRecordingTest {
 protected:
  ProductionAssociatedCaptureRuntimeTest() {
    StoredCredential stored;
    stored.protocolVersion = 2;
    stored.deploymentURL = deployment_.baseURL();
    stored.refreshToken = "refresh-token-0000";
    stored.deviceID = kDeviceID;
    stored.deploymentID = DeploymentID{kDeploymentID};
    runToEnd(credentials_->save(stored));
    // The broker starts with a session good for an hour, so a test begins without a token refresh.
    // It has to exist before makeRuntime(), which hands it to the runtime.
    broker_ = std::make_shared<DeviceSessionBroker>(makeStrand(context_.get_executor()), refresh_, clock_, session());
    runtime_ = makeRuntime(productionCodec());
  }

  // The expiry counts from the manual clock's present date, so a session made after the clock was
  // advanced differs from the one the broker began with. Advancing the clock by more than an hour
  // takes it past the expiry of that first session.
  ActiveDeviceSession session(const std::string& deviceID = kDeviceID) const {
    return ActiveDeviceSession{kInitialToken, clock_->wallNow() + std::chrono::hours(1),
                               DeploymentURL::validate(deployment_.baseURL()), deviceID, DeploymentID{kDeploymentID},
                               ActiveDeviceSession::kUsableProtocolVersion};
  }

  // A create of client_recording_0001 under the broker's session whose outcome is open.
  Runtime::PendingAssociatedCreate pendingCreateOf(const AssociatedRecordingPlan& plan) const {
    // The context and the operation identity name the same client recording, which is also the one
    // makeActive() and recordIn() use. The request keeps its defaults, so a test that looks at its
    // contents must fill it in.
    return Runtime::PendingAssociatedCreate{
        plan,
        session(),
        0,
        ProductionRecordingContext{"client_recording_0001"},
        RecordingCreateRequest{},
        RecordingOperationIdentity{"client_recording_0001", "create", "create-key-00000000000000000"},
        "2024-01-01T00:00:00Z",
        false};
  }

  // Each call gives a new runtime with its own transfer owner, but the broker, the recording
  // owner, the claim client and the clocks are those runtime_ has too. A second call therefore
  // acts like a restart of the runtime among the same neighbours.
  std::shared_ptr<Runtime> makeRuntime(CaptureCodecConfiguration codec) {
    Runtime::Dependencies dependencies;
    dependencies.coreQueue = context_.get_executor();
    dependencies.recording = recording_;
    dependencies.transfer = DeferredClosedRecordingTransferOwner::make(context_.get_executor(), makeShell());
    dependencies.sessions = broker_;
    // The fault is read at this point: a test that wants one sets spoolFault_ first and then makes
    // its own runtime, as runtime_ was already built with NoSpoolFault.
    std::shared_ptr<EncryptedSpool> runtimeSpool = spoolWith(spoolFault_);
    dependencies.spool = runtimeSpool;
    // Blocking work gets the test's own executor instead of the pool, so it runs in turn with the
    // coroutines on the thread that runs context_.
    dependencies.blocking = context_.get_executor();
    dependencies.captureAssembler = assembler_;
    dependencies.codec = std::move(codec);
    dependencies.transferBuilder = transferBuilder_;
    dependencies.api = api_;
    dependencies.keys = std::make_shared<SecureCaptureClaimIdempotencyKeyFactory>(keyRandom_);
    dependencies.clock = clock_;
    dependencies.sleeper = clock_;
    dependencies.startClock = startClock_;
    dependencies.random = idRandom_;
    return Runtime::make(std::move(dependencies));
  }

  // Gives back the value of the finished call. An exception from the call is thrown again in the
  // completion handler, leaves context_.run() and so reaches the caller. The call must be able to
  // finish without further help from the test, since nothing can step in while run() is going.
  template <class T>
  T runToEnd(asio::awaitable<T> call) {
    std::optional<T> result;
    asio::co_spawn(context_, std::move(call), [&result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result = std::move(value);
    });
    run();
    return std::move(*result);
  }
  void runToEnd(asio::awaitable<void> call) {
    asio::co_spawn(context_, std::move(call), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    run();
  }

  // Runs what is ready and waits for the HTTP answers until `done` holds, 60 s at most: for flows
  // that leave a sleep or a capture stream open, where run() would wait for ever.
  bool runUntil(const std::function<bool()>& done) {
    // The limit is real time, not the manual clock's, because the HTTP answers come from another
    // thread and take real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      runReady(context_);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A context that has run out of work stays stopped until restarted, and run_one_for would
      // return at once. It waits 20 ms at most for one handler; whatever else came with it is run
      // by runReady in the next round, before done is asked again.
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  // Runs every task to its end, HTTP exchanges included.
  void run() {
    // Needed after an earlier run that ended for lack of work: without it run() returns at once
    // and no handler runs.
    context_.restart();
    context_.run();
  }

  // Drains and describes what the runtime sent so far.
  std::vector<std::string> events() {
    // The texts are made before the events are cleared, so each call covers what came since the
    // previous one, and a second call straight after returns an empty list.
    std::vector<std::string> described;
    for (const ServiceEvent& event : events_) described.push_back(describe(event));
    events_.clear();
    return described;
  }

  // The runtime as the capture start leaves it: recording `kServerRecordingID` under the session
  // the broker holds now.
  void makeActive(Runtime& runtime) {
    Runtime::Fields& fields = runtime.fieldsForTesting();
    fields.active = AssociatedCaptureActive{kServerRecordingID};
    fields.activeSession = session();
    fields.activeSessionGeneration = 0;
    fields.activeRunGeneration = 1;
    // The client's ID for the recording, different from the server's in active. It matches the ID
    // recordIn() prepares, so both functions together describe one running recording.
    fields.activeClientRecordingID = "client_recording_0001";
    fields.ownsAssociatedCapture = true;
  }

  // The production recording owner holds the recording of the active run, in `phase`.
  void recordIn(LifecyclePhase phase) {
    // A failed ASSERT leaves this function, not the test that called it, so the test goes on with
    // its own checks.
    ASSERT_TRUE(runToEnd(recording_->prepareRecording(ProductionRecordingContext{"client_recording_0001"}, builder_,
                                                      closer_, nullptr)));
    // For a phase other than capturing, preparing must already have led to it; the last check
    // fails for a phase that this function does not reach.
    if (phase == LifecyclePhase::capturing) {
      recording_->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}}, send_);
      // The capture's event stream stays open while it records: run what is ready only.
      runReady(context_);
    }
    ASSERT_TRUE(recording_->active().has_value());
    ASSERT_EQ(recording_->active()->phase, phase);
    events_.clear();
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : deployment_.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  // A closed associated recording of 20 seconds, made for the server recording "server-<id>".
  void recordShortAssociated(const std::string& id, const std::string& deviceID = kDeviceID) {
    // Written to the base fixture's spool in the order a recording takes: the manifest, then its
    // one part from 0 to 20 seconds, then the close. Another device ID makes a recording that does
    // not match the session's device.
    SpoolManifest manifest = manifestOf(id, RecordingKind::associated);
    manifest.deviceID = deviceID;
    manifest.deploymentID = kDeploymentID;
    spool->createAssociatedRecording(manifest, false);
    storePartSpanning(id, 0, 0, 20 * kSecond);
    spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z", {}, {});
  }

  // Generous: nothing here waits for a time-out, and the suite runs beside many others.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};

  asio::io_context context_;
  BlockingPool pool_{2};
  // The deployment is set up with this authority and the transport is given its certificate to
  // trust, so the TLS handshake can pass real verification. Both read it in their initialisers and
  // must stay below it.
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  CurlHttpTransport transport_{authority_.certificatePEM()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SecretServiceCredentialStore> credentials_ =
      std::make_shared<SecretServiceCredentialStore>(pool_.executor(), std::make_shared<InMemoryKeychain>());
  std::shared_ptr<DeviceSessionRefreshCoordinator> refresh_ = std::make_shared<DeviceSessionRefreshCoordinator>(
      makeStrand(context_.get_executor()), std::make_shared<DesktopCompanionHttpClient>(transport_, kTimeouts),
      credentials_, std::make_shared<SeededRandomSource>(9));
  std::shared_ptr<DeviceSessionBroker> broker_;
  SeededRandomSource keyRandom_{21};
  std::shared_ptr<FakeCaptureSession> captureSession_ = std::make_shared<FakeCaptureSession>();
  std::shared_ptr<FakeSessionBuilder> builder_ = std::make_shared<FakeSessionBuilder>(captureSession_);
  std::shared_ptr<FakeCloser> closer_ = std::make_shared<FakeCloser>(context_.get_executor());
  std::shared_ptr<ProductionRecordingEffectHandler> recording_ = ProductionRecordingEffectHandler::make(
      context_.get_executor(), std::make_shared<FakeTransfer>(), makeShell(), std::make_shared<NoLifecycle>());
  std::shared_ptr<HookedClaimAPI> api_ =
      std::make_shared<HookedClaimAPI>(std::make_shared<AssociatedCaptureClaimHttpClient>(transport_, kTimeouts));
  std::shared_ptr<FakeCaptureAssembler> assembler_ = std::make_shared<FakeCaptureAssembler>(builder_, closer_);
  std::shared_ptr<FakeTransferBuilder> transferBuilder_ = std::make_shared<FakeTransferBuilder>();
  std::shared_ptr<ZonedStartClock> startClock_ = std::make_shared<ZonedStartClock>(clock_);
  std::shared_ptr<SeededRandomSource> idRandom_ = std::make_shared<SeededRandomSource>(33);
  std::shared_ptr<SpoolFaultInjecting> spoolFault_ = std::make_shared<NoSpoolFault>();
  std::shared_ptr<Runtime> runtime_;
  std::vector<ServiceEvent> events_;
  // It keeps a pointer to this fixture and writes events_ without a lock, so it must be called on
  // the thread that runs context_.
  ServiceEventSender send_ = [this](ServiceEvent event) { events_.push_back(std::move(event)); };
};


Uuid uuid(std::uint8_t seed) {
  Uuid::Bytes bytes{};
  bytes.fill(seed);
  return Uuid::version4(bytes);
}

}  // namespace
}  // namespace lw::test
