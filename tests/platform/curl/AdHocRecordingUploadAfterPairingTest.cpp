// An ad-hoc recording made before the device is paired: the effect handler installs the
// production ad-hoc runtime, which records the system mix (synthetic tones on virtual time, a
// stand-in audio coder) into a real spool under the unpaired placeholders. Once a device session
// exists, the closed recording's upload binds it to the session's device and sends it through
// libcurl to a fake deployment over real TLS on loopback.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/ProductionRecordingCompositionServices.h"
#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/RecordingFakes.h"
#include "recording/SyntheticCaptureComposition.h"
#include "spool/SpoolPrivateRecords.h"
#include "support/RecordingLogSink.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/deployment/FakeDeployment.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// Comes back in the prepared event, as kAttempt does in the started event. The two values differ
// in their first digit, so an event carrying the wrong one does not match.
const Uuid kPreparation = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const Uuid kAttempt = *Uuid::parse("7F9619FF-8B86-D011-B42D-00CF4FC964FF");

// Fills the router's slot for external URLs, which this test has no use for.
class NoURLs final : public ExternalURLHandling {
 public:
  void handleExternalURL(const std::string&, const ServiceEventSender&) override {}
};

class AdHocRecordingUploadAfterPairingTest : public SpoolStoreTest {
 protected:
  // Wires the router to the fixture's members. The shell handler takes the pairing, notification
  // and fallback roles, while recording and upload go through the production classes.
  std::shared_ptr<NormalAppEffectHandler> makeRouter() {
    // Makes a new strand on the same context with each call, so the strands' work runs when the
    // test runs context_.
    const auto makeStrands = [executor = context_.get_executor()] { return makeStrand(executor); };
    // A fixed seed gives the same draws on each run. The recording services and the transfer
    // builder share this one source.
    const auto random = std::make_shared<SeededRandomSource>(11);
    NormalAppEffectHandler::Dependencies deps;
    deps.coreQueue = context_.get_executor();
    deps.pairing = shell_;
    deps.pairingURLs = std::make_shared<NoURLs>();
    // The same object is set again as productionRecordingOwner below. The test asks it for the
    // active recording, so both slots have to hold the fixture's owner_.
    deps.capture = owner_;
    // Also set as deferredTransferOwner below, and already given to owner_ when that was made, so
    // that all three refer to one transfer owner.
    deps.transfer = deferredOwner_;
    deps.notifications = shell_;
    deps.inertAdHoc = AdHocRecordingEffectHandler::make(context_.get_executor(), shell_, nullptr,
                                                        makeAdHocRecordingLogger(logSink_));
    deps.fallback = shell_;
    // Takes the transport as a plain pointer, so the fixture has to outlive the router. It does,
    // since the router is a local of the test body.
    deps.services =
        std::make_shared<ProductionRecordingCompositionServices>(ProductionRecordingCompositionServices::Dependencies{
            .coreQueue = context_.get_executor(),
            .codec = kProductionCaptureCodec,
            .recordingsTransport = &transport_,
            .capture = syntheticCaptureComposition(context_, clock_, sources_, coder_),
            .makeStrand = makeStrands,
            .sleeper = clock_,
            .clock = clock_,
            .random = random,
            .logSink = logSink_,
            .retryDue = nullptr,
        });
    // One manual clock tells the time and serves as the sleeper, so advancing it moves both
    // together.
    deps.clock = clock_;
    deps.sleeper = clock_;
    deps.sessionProvider = sessions_;
    deps.deferredTransferOwner = deferredOwner_;
    deps.recoverySpool = NormalAppEffectHandler::SharedSpool{sharedSpool_, context_.get_executor()};
    // The context also stands in for the blocking executor, so that work runs on the test's own
    // thread. The sleeper is a plain pointer into clock_, which the fixture keeps alive.
    deps.recoveryTransferBuilder = std::make_shared<AuthenticatedClosedRecordingTransferBuilder>(
        AuthenticatedClosedRecordingTransferBuilder::Dependencies{
            .spool = sharedSpool_,
            .api = std::make_shared<RecordingUploadHttpClient>(transport_),
            .fallback = shell_,
            .coreQueue = context_.get_executor(),
            .makeStrand = makeStrands,
            .blocking = context_.get_executor(),
            .sleeper = clock_.get(),
            .clock = clock_,
            .random = random,
            .retryDue = nullptr,
        });
    deps.productionRecordingOwner = owner_;
    return NormalAppEffectHandler::make(std::move(deps));
  }

  // Searches everything sent since the test began, as events_ is never cleared. Waiting for an
  // event equal to an earlier one would therefore succeed at once.
  bool sent(const ServiceEvent& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Runs the test's context, with the network's answers arriving from other threads, until
  // `event` was sent.
  bool runUntilSent(const ServiceEvent& event) {
    // Measured on the real clock, since the network takes real time. The loop does not advance
    // clock_.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!sent(event) && std::chrono::steady_clock::now() < giveUp) {
      // The context stops when it has no work left, which happens while an answer is still on its
      // way. Without the restart it would not run the handlers that arrive later.
      context_.restart();
      context_.run_for(2ms);
    }
    return sent(event);
  }

  // Declared first and so destroyed last, after the members below that were built with its
  // executor.
  asio::io_context context_;
  // The capture's host clock must not read zero.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      ContinuousInstant{} + 1h, std::chrono::sys_days{std::chrono::March / 2 / 2026} + 9h);
  std::shared_ptr<SyntheticCaptureSourceFactory> sources_ = std::make_shared<SyntheticCaptureSourceFactory>(
      SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), context_.get_executor(),
      *clock_, *clock_);
  std::shared_ptr<FakeM4AAudioCoding> coder_ = std::make_shared<FakeM4AAudioCoding>();
  BlockingPool pool_{2};
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  // Trusts the authority that signs the deployment's certificate, so it has to be declared after
  // authority_.
  CurlHttpTransport transport_{authority_.certificatePEM()};
  std::shared_ptr<EncryptedSpool> sharedSpool_ = makeSpool();
  std::shared_ptr<RecordingLogSink> logSink_ = std::make_shared<RecordingLogSink>();
  std::shared_ptr<ShellEffectHandler> shell_ = makeShell();
  // Holds no session at first. Setting its cached field is how the test pairs the device.
  std::shared_ptr<CachedDeviceSessions> sessions_ = std::make_shared<CachedDeviceSessions>();
  std::shared_ptr<DeferredClosedRecordingTransferOwner> deferredOwner_ =
      DeferredClosedRecordingTransferOwner::make(context_.get_executor(), shell_);
  // Built on deferredOwner_ and shell_, which therefore have to be declared above it.
  std::shared_ptr<ProductionRecordingEffectHandler> owner_ = ProductionRecordingEffectHandler::make(
      context_.get_executor(), deferredOwner_, shell_, std::make_shared<NoLifecycle>());
  std::vector<ServiceEvent> events_;
  ServiceEventSender send_ = [this](ServiceEvent event) { events_.push_back(std::move(event)); };
};

TEST_F(AdHocRecordingUploadAfterPairingTest, WithoutADeviceSessionARecordingIsKeptLocallyAndUploadedAfterPairing) {
  const std::shared_ptr<NormalAppEffectHandler> router = makeRouter();
  router->handle(effect::PrepareAdHocRecordingRuntime{kPreparation}, send_);
  ASSERT_TRUE(runUntilSent(event::AdHocRecordingRuntimePreparedFor{kPreparation}));

  // Recorded while unpaired.
  router->handle(effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, kAttempt, true}, send_);
  ASSERT_TRUE(runUntilSent(event::AdHocRecordingStartedFor{kAttempt}));
  // Checked before the next line reads through it, since there is nothing to read without an
  // active recording.
  ASSERT_TRUE(owner_->active());
  // Copied while the recording is active, because the id is still needed after the stop.
  const std::string id = owner_->active()->context.clientRecordingID;
  // Records 500 × 10 ms = 5 s of virtual time. The ready work runs after each step, so the capture
  // follows the clock in small steps instead of one jump of five seconds.
  for (int step = 0; step < 500; ++step) {
    clock_->advance(10ms);
    runReady(context_);
  }
  router->handle(effect::StopRecording{}, send_);
  ASSERT_TRUE(runUntilSent(event::ClosedRecordingReadyForUpload{id}));
  const SpoolManifest recorded = sharedSpool_->loadManifest(id);
  EXPECT_EQ(recorded.deviceID, kUnpairedDeviceID);
  EXPECT_EQ(recorded.deploymentID, kUnpairedDeploymentID);
  EXPECT_TRUE(recorded.endedAt.has_value());
  // Also gives the count of uploads below its meaning: with no parts, 0 == 0 would pass without
  // anything being sent.
  EXPECT_FALSE(recorded.parts.empty());

  // Not before pairing: the upload waits for a session, and nothing reaches the deployment.
  router->handle(effect::UploadClosedRecording{id}, send_);
  ASSERT_TRUE(runUntilSent(event::UploadAuthenticationRequiredFor{id}));
  EXPECT_TRUE(deployment_.requests().empty());

  // Paired: the recording is bound to the device and uploaded under the session's token.
  sessions_->cached = ActiveDeviceSession{"access.token-0000", clock_->wallNow() + 1h,
                                          DeploymentURL::validate(deployment_.baseURL()), "device_0001",
                                          DeploymentID{"deployment_0001"}, 2};
  router->handle(effect::UploadClosedRecording{id}, send_);
  ASSERT_TRUE(runUntilSent(event::UploadSucceededFor{id}));

  // Loaded again because recorded is a copy from before the binding.
  const SpoolManifest bound = sharedSpool_->loadManifest(id);
  EXPECT_EQ(bound.deviceID, "device_0001");
  EXPECT_EQ(bound.deploymentID, "deployment_0001");
  const std::vector<RecordedRequest> requests = deployment_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method + " " + requests.front().path, "POST /api/v1/desktop/recordings");
  std::size_t parts = 0;
  // Each request has to carry the session's token, and at() throws if the header is missing. Each
  // PUT counts as one part, so a part sent twice or left out breaks the comparison below.
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.headers.at("authorization"), "Bearer access.token-0000");
    if (request.method == "PUT") ++parts;
  }
  EXPECT_EQ(parts, bound.parts.size());

  router->shutdown();
  // Lets the work that the shutdown made ready finish while the fixture's members still exist.
  runReady(context_);
}

}  // namespace
}  // namespace lw::test
