// The composition root with fakes behind the platform's interfaces: which instances the services
// share, what the router starts with, and that the composed router answers effects.

#include "composition/ProductionComposition.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "association/ProductionAssociatedCaptureRuntime.h"
#include "capture/FakeM4AAudioCoding.h"
#include "capture/ProductionM4AEncoding.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/ProductionEnvironmentFakes.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "connection/PairingEffectHandler.h"
#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "spool/EncryptedSpool.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using test::runReady;

// Builds the whole production object graph over fake platform interfaces, then inspects it from
// outside. Each fixture test composes afresh and reads the dependencies that the router, the
// pairing handler and the associated runtime expose, comparing handles to see where one instance
// is shared and where two must differ. Two tests go further and send effects through the composed
// router, run the io_context by hand and compare the events gathered in the fixture. A last test,
// outside the fixture, covers an environment that has no transports.
class ProductionCompositionTest : public ::testing::Test {
 protected:
  // The environment receives the fixture's own transports, so a test can look at their requests
  // afterwards. The audio coding is new on every call and is not kept.
  ProductionComposition compose() {
    return makeProduction(process.environment(pairing, recordings, claims, std::make_shared<test::FakeM4AAudioCoding>()));
  }

  // The returned sender captures the fixture by pointer and appends in arrival order, so it must
  // not be called after the fixture is gone.
  ServiceEventSender collect() {
    return [this](ServiceEvent event) { events.push_back(std::move(event)); };
  }

  // Declared before the process, which takes its executor during construction. Members are
  // destroyed in reverse order, so the context also outlives the process.
  asio::io_context context;
  test::TestProcess process{context.get_executor()};
  // Three separate instances rather than one, so that a request can be traced to the service that
  // made it.
  std::shared_ptr<test::UnreachableTransport> pairing = std::make_shared<test::UnreachableTransport>();
  std::shared_ptr<test::UnreachableTransport> recordings = std::make_shared<test::UnreachableTransport>();
  std::shared_ptr<test::UnreachableTransport> claims = std::make_shared<test::UnreachableTransport>();
  std::vector<ServiceEvent> events;
};

TEST_F(ProductionCompositionTest, TheConnectionServicesShareOneBrokerAndOneCredentialStore) {
  const ProductionComposition composed = compose();
  const NormalAppEffectHandler::Dependencies& router = composed.router->dependencies();
  const PairingEffectServices& pairingServices = composed.pairing->services();

  EXPECT_EQ(pairingServices.deviceSessions, composed.deviceSessions);
  EXPECT_EQ(router.sessionProvider, composed.deviceSessions);
  EXPECT_EQ(composed.router->associatedRuntime()->dependencies().sessions, composed.deviceSessions);
  // The broker's store is reached through its refresh coordinator, so this ties the refresh path
  // and the pairing path to the same credentials.
  EXPECT_EQ(composed.deviceSessions->refreshCoordinator()->credentials(), pairingServices.credentials);
  // One pairing handler fills two router roles, the pairing effects and the pairing URLs.
  EXPECT_EQ(router.pairing, composed.pairing);
  EXPECT_EQ(router.pairingURLs, composed.pairing);
  EXPECT_EQ(pairingServices.permissions, composed.permissions);
  EXPECT_EQ(pairingServices.login, composed.startAtLogin);
  EXPECT_EQ(pairingServices.callbackDiagnostics, composed.environment.callbackDiagnostics);
  EXPECT_EQ(pairingServices.fallback, composed.mainShell);
}

TEST_F(ProductionCompositionTest, TheRecordingServicesShareTheSpoolTheOwnersAndTheMainShell) {
  const ProductionComposition composed = compose();
  const NormalAppEffectHandler::Dependencies& router = composed.router->dependencies();
  const ProductionAssociatedCaptureRuntime::Dependencies& runtime = composed.router->associatedRuntime()->dependencies();

  EXPECT_EQ(composed.spool->root(), process.recordingsFolder());
  EXPECT_EQ(composed.spool->policy(), kProductionSpoolPolicy);
  // Must stop the test when empty, because the next line dereferences it.
  ASSERT_TRUE(router.recoverySpool);
  EXPECT_EQ(router.recoverySpool->spool, composed.spool);
  EXPECT_EQ(runtime.spool, composed.spool);

  // The same owner sits behind two router dependencies and the runtime's recording role; the
  // transfer owner below follows the same pattern. A second instance in one of these places would
  // hold its own state.
  EXPECT_EQ(router.capture, router.productionRecordingOwner);
  EXPECT_EQ(runtime.recording, router.productionRecordingOwner);
  EXPECT_EQ(router.transfer, router.deferredTransferOwner);
  EXPECT_EQ(runtime.transfer, router.deferredTransferOwner);
  EXPECT_EQ(router.fallback, composed.mainShell);
  // From here on the starting state is checked: no transfer installed or configured, no active
  // recording and no retention sweep running.
  EXPECT_FALSE(router.deferredTransferOwner->installed());
  EXPECT_TRUE(router.deferredTransferOwner->configurations().empty());
  EXPECT_FALSE(router.productionRecordingOwner->active());
  EXPECT_FALSE(composed.router->retentionSweepRunning());
}

// The associated runtime's handlers answer through a shell of their own; the hand-over's through
// the main shell. Each builder has its own recordings client over the one transport.
TEST_F(ProductionCompositionTest, EachTransferBuilderFallsBackToItsOwnShell) {
  const ProductionComposition composed = compose();
  // The router holds the builder under another type. The cast yields null if a different builder
  // was composed, which the assertions below catch before the pointers are used.
  const auto recovery = std::dynamic_pointer_cast<AuthenticatedClosedRecordingTransferBuilder>(
      composed.router->dependencies().recoveryTransferBuilder);
  const auto associated = std::dynamic_pointer_cast<AuthenticatedClosedRecordingTransferBuilder>(
      composed.router->associatedRuntime()->dependencies().transferBuilder);
  ASSERT_TRUE(recovery);
  ASSERT_TRUE(associated);
  ASSERT_NE(recovery, associated);

  EXPECT_EQ(recovery->dependencies().fallback, composed.mainShell);
  // Needed ahead of the inequality, which a null fallback would also satisfy.
  ASSERT_TRUE(associated->dependencies().fallback);
  EXPECT_NE(associated->dependencies().fallback, composed.mainShell);
  EXPECT_TRUE(std::dynamic_pointer_cast<ShellEffectHandler>(associated->dependencies().fallback));
  EXPECT_EQ(recovery->dependencies().spool, composed.spool);
  EXPECT_EQ(associated->dependencies().spool, composed.spool);
  // Compares the clients, not the transport beneath them.
  EXPECT_NE(recovery->dependencies().api, associated->dependencies().api);
}

// Both runtimes refuse a codec that is not accepted for production; this one encodes as AAC-LC
// in M4A at 48 kHz mono, 64 kbit/s.
TEST_F(ProductionCompositionTest, TheProductionCodecIsAcceptedAndReachesTheAssociatedRuntime) {
  const ProductionComposition composed = compose();
  EXPECT_EQ(composed.router->associatedRuntime()->dependencies().codec, kProductionCaptureCodec);
  const std::optional<ProductionM4AEncoding> encoding =
      ProductionM4AEncoding::make(kProductionCaptureCodec, AudioSampleFormat{48'000, 1, PCMScalarType::float32, AudioPacketLayout::packedInterleaved});
  ASSERT_TRUE(encoding);
  EXPECT_EQ(encoding->manifestCodec, (SpoolCodec{"m4a", "aac-lc", 48'000, 1, 64'000}));
}

TEST_F(ProductionCompositionTest, TheAdHocHandlerIsTheInertOneAndRefusesEveryStart) {
  const ProductionComposition composed = compose();
  EXPECT_EQ(composed.router->adHoc(), composed.router->dependencies().inertAdHoc);

  // Fixed bytes give a repeatable identifier, so the expected event can be compared by value.
  const Uuid operation = Uuid::version4(Uuid::Bytes{1, 2, 3});
  composed.router->handle(effect::BeginAdHocRecording{FixedSystemCaptureTarget{}, operation, false}, collect());
  runReady(context);
  // Comparing the whole vector also rules out additional events, not just a wrong first one.
  EXPECT_EQ(events, (std::vector<ServiceEvent>{
                        event::AdHocRecordingPreparationFailedFor{operation, LocalRecordingStartFailure::runtimeUnavailable}}));
  // Checked again after the refusal: the failed start must not have replaced the inert handler.
  EXPECT_EQ(composed.router->adHoc(), composed.router->dependencies().inertAdHoc);
}

// Composition itself touches nothing; the first effects reach the defaults and the spool folder.
TEST_F(ProductionCompositionTest, CompositionTouchesNoFileAndTheComposedRouterAnswersEffects) {
  const ProductionComposition composed = compose();
  // Both checks have to come before the first effect, since saving the deployment creates
  // config/defaults.json.
  EXPECT_FALSE(std::filesystem::exists(process.folder.path() / "data"));
  EXPECT_FALSE(std::filesystem::exists(process.folder.path() / "config"));

  const Uuid save = Uuid::version4(Uuid::Bytes{4});
  composed.router->handle(effect::SaveDeploymentFor{save, "https://lumenwarden.example.com"}, collect());
  // Answers may need several passes over the context. The loop ends at the first event, and after
  // 100 passes without one the comparison below fails instead of the test hanging.
  for (int turn = 0; turn < 100 && events.empty(); ++turn) runReady(context);
  // The address comes back normalised: it was sent without a trailing slash and is reported with
  // one.
  EXPECT_EQ(events, (std::vector<ServiceEvent>{
                        event::DeploymentConfiguredFor{save, "https://lumenwarden.example.com/"}}));
  EXPECT_TRUE(std::filesystem::exists(process.folder.path() / "config" / "defaults.json"));

  // A closed recording the spool does not hold is refused by the guarded hand-over.
  events.clear();
  composed.router->handle(effect::UploadClosedRecording{"rec-unknown-0001"}, collect());
  // Relies on the events having been cleared; with the deployment event still there the condition
  // would be false at once and nothing would run.
  for (int turn = 0; turn < 100 && events.empty(); ++turn) runReady(context);
  // Guards the call to front(), which is undefined on an empty vector.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events.front().getIf<event::UploadPreflightFailedFor>());
  // The request lists are not reset between the two effects, so these three checks cover both:
  // neither the save nor the refused upload reached a transport.
  EXPECT_TRUE(pairing->requests.empty());
  EXPECT_TRUE(recordings->requests.empty());
  EXPECT_TRUE(claims->requests.empty());
}

TEST(ProductionCompositionEnvironmentTest, AnEnvironmentWithoutItsTransportsIsRefused) {
  asio::io_context context;
  test::TestProcess process{context.get_executor()};
  // Audio coding is supplied, leaving the three null transports as the gap under test. They are
  // null together, so this does not show which one triggers the exception.
  EXPECT_THROW(makeProduction(process.environment(nullptr, nullptr, nullptr, std::make_shared<test::FakeM4AAudioCoding>())),
               std::invalid_argument);
}

}  // namespace
}  // namespace lw
