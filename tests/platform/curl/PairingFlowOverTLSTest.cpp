// A pairing against a fake deployment over real TLS on loopback, up to the browser: the saved
// address, discovery, the pairing session created with the attempt's request and key, and its
// authorization address handed to the browser.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportHarness.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/PairingEffectHandler.h"
#include "connection/SystemWebAuthenticationSession.h"
#include "core/Json.h"
#include "core/JsonFileUserDefaults.h"
#include "core/Text.h"
#include "core/async/BlockingPool.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "platform/curl/CurlHttpTransport.h"
#include "support/InMemoryKeychain.h"
#include "support/PairingDesktopFakes.h"
#include "support/RecordingLogSink.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
namespace {

// Gives the pairing effect handler its stores, client and browser session, then feeds it three
// effects in turn: save the address, begin pairing, cancel. BeginPairingFor carries no address, so
// the save has to finish first. Results come back as events through send or as an address in the
// recording launcher, and the test runs the io_context until one of them shows up. It then
// compares the requests the deployment received with the operation the handler holds as pending,
// which has to be done before the cancel clears it.
TEST(PairingFlowOverTLSTest, ConnectOpensTheDeploymentsAuthorizationAddressInTheBrowser) {
  // Declared ahead of everything that is given its executor, and therefore destroyed after it. The
  // same holds for the pool and the transport.
  asio::io_context context;
  BlockingPool pool{2};
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  CurlHttpTransport transport{authority.certificatePEM()};
  TempDirectory folder;
  auto logSink = std::make_shared<RecordingLogSink>();
  // Nothing moves this clock once it is set, so a slow run cannot bring the session closer to its
  // expiry.
  auto clock = std::make_shared<ManualClock>();
  // The fake's pairing session expires ten minutes after this.
  clock->setWallNow(*text::parseRfc3339("2026-12-16T12:00:00Z"));
  auto random = std::make_shared<SeededRandomSource>(11);
  // One keychain serves both the credential store and the installation identity store.
  auto keychain = std::make_shared<InMemoryKeychain>();
  auto credentials = std::make_shared<SecretServiceCredentialStore>(pool.executor(), keychain);
  auto api = std::make_shared<DesktopCompanionHttpClient>(transport);
  // Settings go to a file inside the temporary folder, so the test leaves the real user's
  // configuration alone.
  auto defaults = std::make_shared<WriteBehindUserDefaults>(
      pool.executor(),
      std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "defaults.json", Logger(logSink, "user-defaults")));
  auto settings = std::make_shared<UserDefaultsDeploymentSettingsStore>(defaults);
  // Keeps each address in opened, where the test can read it.
  auto launcher = std::make_shared<RecordingLauncher>();
  const std::filesystem::path application = folder.path() / "applications" / "com.lumenwarden.companion.desktop";
  auto diagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(logSink);
  auto web = std::make_shared<SystemWebAuthenticationSession>(
      context.get_executor(), launcher, std::make_shared<RegisteredScheme>(application),
      std::make_shared<SystemAuthorizationDeadlineWaiter>(clock, clock), diagnostics, application);

  PairingEffectServices services;
  services.api = api;
  services.credentials = credentials;
  services.installationIdentity =
      std::make_shared<SecretServiceInstallationIdentityStore>(pool.executor(), keychain, random);
  services.reconnectCandidates = std::make_shared<NoCandidates>();
  services.settings = settings;
  services.web = web;
  services.callbackDiagnostics = diagnostics;
  // The broker and the refresh coordinator each get a strand of their own over the one context.
  // The coordinator uses the same client and credential store as the handler.
  services.deviceSessions = std::make_shared<DeviceSessionBroker>(
      makeStrand(context.get_executor()),
      std::make_shared<DeviceSessionRefreshCoordinator>(makeStrand(context.get_executor()), api, credentials, random),
      clock);
  services.random = random;
  services.clock = clock;
  services.host = PairingHostDescription{"1.0.0", "Linux 6.1", "workstation"};
  auto handler = std::make_shared<PairingEffectHandler>(context.get_executor(), std::move(services));

  std::vector<ServiceEvent> events;
  auto send = [&events](ServiceEvent event) { events.push_back(std::move(event)); };
  // Fixed identifiers that differ in their last byte, 1 for the save and 2 for the pairing. The
  // version and variant bits of a UUID sit in bytes 6 and 8, so they leave that byte alone.
  Uuid::Bytes bytes{};
  bytes[15] = 1;
  const Uuid save = Uuid::version4(bytes);
  bytes[15] = 2;
  const Uuid connect = Uuid::version4(bytes);

  // Handles at most one handler per round, waiting up to 50 ms, then checks the condition again.
  // restart() is needed because the context stops whenever it runs out of work, which can happen
  // while the pool is still busy. The limit of 20 seconds uses the real steady clock, as the
  // manual one stands still. The result is false only if the condition still fails at the end.
  const auto runUntil = [&context](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  };

  handler->handle(effect::SaveDeploymentFor{save, deployment.baseURL()}, send);
  ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
  // Comparing the whole vector demands exactly one event, carrying the identifier of the effect
  // that caused it.
  ASSERT_EQ(events, (std::vector<ServiceEvent>{ServiceEvent{event::DeploymentConfiguredFor{save, deployment.baseURL()}}}));

  // Drops the save's event so that the later checks for emptiness speak of the pairing alone.
  events.clear();
  handler->handle(effect::BeginPairingFor{connect}, send);
  // An event at this point would be unexpected, but waiting for it too ends the wait early, and
  // the next check then reports it.
  ASSERT_TRUE(runUntil([&] { return !launcher->opened.empty() || !events.empty(); }));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"https://127.0.0.1/desktop/authorize?session=pairing_0001"});
  EXPECT_TRUE(web->isAuthorizing());

  // What reached the deployment: discovery, then the session under the attempt's key.
  ASSERT_TRUE(handler->pendingPairingOperation());
  const auto& pending = *handler->pendingPairingOperation();
  const std::vector<RecordedRequest> requests = deployment.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/v1/desktop/pairing-sessions");
  EXPECT_EQ(requests[1].headers.at("idempotency-key"), pending.sessionIdempotencyKey);
  // The body is read back into a record before comparing, so member order and spacing do not
  // matter here.
  EXPECT_EQ(PairingSessionRequest::fromJson(json::parseStrict(requests[1].body)), pending.request);
  EXPECT_EQ(pending.request.state, pending.material.state);
  EXPECT_EQ(pending.deployment.value(), deployment.baseURL());

  // Cancelling ends the sign-in and the attempt without an event.
  handler->handle(effect::CancelPairingFor{connect}, send);
  EXPECT_TRUE(runUntil([&] { return !web->isAuthorizing(); }));
  // One more pass delivers anything the cancellation left queued; without it a late event would
  // escape the check that follows.
  context.restart();
  context.poll();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(handler->pendingPairingOperation());
}

}  // namespace
}  // namespace lw::test
