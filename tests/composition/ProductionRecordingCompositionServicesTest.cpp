// The production installation of the ad-hoc runtime, asked for by the effect handler: what it
// refuses, and that an installed runtime records the system mix over synthetic sources, a
// stand-in audio coder and a real spool.

#include "composition/ProductionRecordingCompositionServices.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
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

// The two ids differ in their first digit, 6 against 7, so an event that carried the operation's
// id where the attempt's belongs would compare unequal.
const Uuid kOperation = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
const Uuid kAttempt = *Uuid::parse("7F9619FF-8B86-D011-B42D-00CF4FC964FF");

// Nothing here reaches the network.
class NoTransport final : public HttpTransport {
 public:
  asio::awaitable<HttpResponse> send(HttpRequest) override { throw std::runtime_error("no network in this test"); }
};

// Answers a build request with a null handler, so the router's recovery slot is filled without a
// real transfer behind it.
class ServicesNoTransferBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession, std::shared_ptr<DeviceSessionProviding>) override {
    co_return nullptr;
  }
};

class ProductionRecordingCompositionServicesTest : public SpoolStoreTest {
 protected:
  // Each flag makes makeRouter() leave one dependency unset; with the default, all false, the
  // router gets everything.
  struct Missing {
    bool owner = false;
    bool deferredOwner = false;
    bool sessions = false;
    bool spool = false;
  };


  // Varies the codec alone. Each call makes a new service object over the fixture's transport,
  // clock, sources and coder. The transport goes in as a raw pointer, so it has to outlive the
  // services; the strand factory holds its own copy of the executor and doesn't depend on the
  // fixture.
  std::shared_ptr<ProductionRecordingCompositionServices> makeServices(CaptureCodecConfiguration codec) {
    return std::make_shared<ProductionRecordingCompositionServices>(
        ProductionRecordingCompositionServices::Dependencies{
            .coreQueue = context.get_executor(),
            .codec = codec,
            .recordingsTransport = &transport,
            .capture = syntheticCaptureComposition(context, clock, sources, coder),
            .makeStrand = [executor = context.get_executor()] { return makeStrand(executor); },
            .sleeper = clock,
            .clock = clock,
            .random = std::make_shared<SeededRandomSource>(5),
            .logSink = logSink,
            .retryDue = nullptr,
        });
  }

  // Fills the capture and transfer slots whatever the flags say; a flag withholds only the
  // separate slot that the production runtime is installed from. That way a row takes away one
  // requirement and leaves the rest of the router as usual.
  std::shared_ptr<NormalAppEffectHandler> makeRouter(std::shared_ptr<RecordingCompositionServices> services,
                                                     Missing missing) {
    NormalAppEffectHandler::Dependencies deps;
    deps.coreQueue = context.get_executor();
    const auto shell = makeShell();
    deps.pairing = shell;
    deps.pairingURLs = std::make_shared<NoURLs>();
    deps.capture = owner;
    deps.transfer = deferredOwner;
    deps.notifications = shell;
    deps.inertAdHoc = inertAdHoc;
    deps.fallback = shell;
    deps.services = std::move(services);
    deps.clock = clock;
    deps.sleeper = clock;
    if (!missing.owner) deps.productionRecordingOwner = owner;
    if (!missing.deferredOwner) deps.deferredTransferOwner = deferredOwner;
    if (!missing.sessions) deps.sessionProvider = std::make_shared<CachedDeviceSessions>();
    if (!missing.spool) deps.recoverySpool = NormalAppEffectHandler::SharedSpool{sharedSpool, context.get_executor()};
    deps.recoveryTransferBuilder = std::make_shared<ServicesNoTransferBuilder>();
    // Kept in the fixture so that TearDown() can shut down each router a test made, also those
    // from earlier rows of a table.
    routers.push_back(NormalAppEffectHandler::make(std::move(deps)));
    return routers.back();
  }

  // Looks for an equal event anywhere in the list; order and repeats don't matter to it.
  bool sent(const ServiceEvent& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

  // Shuts the routers down before the owner abandons its recording, then runs the context once
  // more, so that work queued by either step runs while the members it may refer to still exist.
  void TearDown() override {
    for (const auto& router : routers) router->shutdown();
    owner->abandonRecording();
    runReady(context);
  }

  class NoURLs final : public ExternalURLHandling {
   public:
    void handleExternalURL(const std::string&, const ServiceEventSender&) override {}
  };

  // Declared first and so destroyed last of these members: the executors taken from it stay valid
  // while the others are torn down.
  asio::io_context context;
  // The capture's host clock must not read zero.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      ContinuousInstant{} + 1h, std::chrono::sys_days{std::chrono::March / 2 / 2026} + 9h);
  std::shared_ptr<SyntheticCaptureSourceFactory> sources = std::make_shared<SyntheticCaptureSourceFactory>(
      SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), context.get_executor(), *clock,
      *clock);
  std::shared_ptr<FakeM4AAudioCoding> coder = std::make_shared<FakeM4AAudioCoding>();
  NoTransport transport;
  std::shared_ptr<EncryptedSpool> sharedSpool = makeSpool();
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  // Has to stand before `owner`, whose initializer takes it; members are initialized in
  // declaration order.
  std::shared_ptr<DeferredClosedRecordingTransferOwner> deferredOwner =
      DeferredClosedRecordingTransferOwner::make(context.get_executor(), makeShell());
  std::shared_ptr<ProductionRecordingEffectHandler> owner = ProductionRecordingEffectHandler::make(
      context.get_executor(), deferredOwner, makeShell(), std::make_shared<NoLifecycle>());
  // The tests compare router->adHoc() with this very pointer to tell whether a runtime was
  // installed.
  std::shared_ptr<AppEffectHandling> inertAdHoc = AdHocRecordingEffectHandler::make(
      context.get_executor(), makeShell(), nullptr, makeAdHocRecordingLogger(logSink));
  std::vector<std::shared_ptr<NormalAppEffectHandler>> routers;
  std::vector<ServiceEvent> events;
  ServiceEventSender send = [this](ServiceEvent event) { events.push_back(std::move(event)); };
};

TEST_F(ProductionRecordingCompositionServicesTest, RefusesWithoutAProductionCodecOrWhatTheRuntimeNeeds) {
  CaptureCodecConfiguration diagnostic = kProductionCaptureCodec;
  // A copy of the production codec that differs in this one field, so the refusal in the first row
  // rests on the decision alone.
  diagnostic.decision = CaptureCodecConfiguration::Decision::diagnosticReference;
  struct Row {
    std::string name;
    CaptureCodecConfiguration codec;
    Missing missing;
  };
  // Flags not named in a row stay false, so each row breaks a single requirement.
  const std::vector<Row> rows = {
      {"codec for diagnostics only", diagnostic, {}},
      {"no production recording owner", kProductionCaptureCodec, {.owner = true}},
      {"no deferred transfer owner", kProductionCaptureCodec, {.deferredOwner = true}},
      {"no session provider", kProductionCaptureCodec, {.sessions = true}},
      {"no spool", kProductionCaptureCodec, {.spool = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto router = makeRouter(makeServices(row.codec), row.missing);
    // The rows share one operation id and one event list; without clearing, the previous row's
    // refusal would satisfy the check below.
    events.clear();
    router->handle(effect::PrepareAdHocRecordingRuntime{kOperation}, send);
    runReady(context);
    EXPECT_TRUE(sent(event::AdHocRecordingRuntimeUnavailableFor{kOperation}));
    EXPECT_FALSE(sent(event::AdHocRecordingRuntimePreparedFor{kOperation}));
    // A refusal must also leave the router's ad-hoc handler as it was.
    EXPECT_EQ(router->adHoc(), inertAdHoc);
  }
}

// Installed, the runtime takes the router's ad-hoc effects: without a device session it records
// the system mix under the placeholders.
TEST_F(ProductionRecordingCompositionServicesTest, AnInstalledRuntimeRecordsTheSystemMix) {
  const auto router = makeRouter(makeServices(kProductionCaptureCodec), {});
  router->handle(effect::PrepareAdHocRecordingRuntime{kOperation}, send);
  runReady(context);
  ASSERT_TRUE(sent(event::AdHocRecordingRuntimePreparedFor{kOperation}));
  ASSERT_NE(router->adHoc(), inertAdHoc);
  // The inert handler is of this type too, so the cast alone wouldn't show an installation; the
  // pointer comparison before it does.
  EXPECT_NE(dynamic_cast<AdHocRecordingEffectHandler*>(router->adHoc().get()), nullptr);

  router->handle(effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, kAttempt, true}, send);
  runReady(context);
  ASSERT_TRUE(sent(event::AdHocRecordingStartedFor{kAttempt}));
  ASSERT_TRUE(owner->active());
  // The test doesn't choose the recording's id, so it takes it from the owner's active recording
  // to find the manifest in the spool.
  const std::string id = owner->active()->context.clientRecordingID;
  const SpoolManifest manifest = sharedSpool->loadManifest(id);
  EXPECT_EQ(manifest.deviceID, kUnpairedDeviceID);
  EXPECT_EQ(manifest.deploymentID, kUnpairedDeploymentID);
  // The fixture's clock starts at midnight of 2 March 2026 plus 9 hours, and the test doesn't
  // advance it.
  EXPECT_EQ(manifest.createdAt, "2026-03-02T09:00:00Z");
}

}  // namespace
}  // namespace lw::test
