// A whole pairing with the real pieces: a fake deployment over TLS on loopback, the browser
// stood in for by a client that follows the deployment's redirect to the callback URL and hands
// it over through the single-instance socket, and the credential stored in the Secret Service.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "support/PairingDesktopFakes.h"
#include "support/RecordingLogSink.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {
namespace {

// The stages run strictly in order (save, begin, redirect, handover, check) on one io_context that
// only this thread turns, through runUntil. Each stage waits for its event or future first,
// because the next one reads what it left behind.
TEST(PairingEndToEndTest, ASignInThroughTheBrowserEndsWithTheCredentialInTheSecretService) {
  // Locals are destroyed in reverse order, so declaring the service first keeps it running until
  // the stores, the keychain and the pool below are gone.
  PrivateSecretService secretService;
  asio::io_context context;
  BlockingPool pool{2};
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  // The transport is given the certificate of the authority the fake deployment was built from;
  // without it the TLS handshake with the loopback server would have no trusted root.
  CurlHttpTransport transport{authority.certificatePEM()};
  TempDirectory folder;
  auto logSink = std::make_shared<RecordingLogSink>();
  // Nothing below advances this clock, so the session's expiry and the authorization deadline are
  // judged against one fixed moment, however slowly the test runs.
  auto clock = std::make_shared<ManualClock>();
  // The fake's pairing session expires ten minutes after this.
  clock->setWallNow(*text::parseRfc3339("2026-12-16T12:00:00Z"));
  auto random = std::make_shared<SeededRandomSource>(13);
  auto keychain = std::make_shared<SecretServiceKeychain>();
  // The credential store and the installation identity store share this keychain, while the check
  // at the end opens another.
  auto credentials = std::make_shared<SecretServiceCredentialStore>(pool.executor(), keychain);
  auto api = std::make_shared<DesktopCompanionHttpClient>(transport);
  auto defaults = std::make_shared<WriteBehindUserDefaults>(
      pool.executor(),
      std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "defaults.json", Logger(logSink, "user-defaults")));
  auto launcher = std::make_shared<RecordingLauncher>();
  const std::filesystem::path application = folder.path() / "applications" / "com.lumenwarden.companion.desktop";
  auto diagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(logSink);
  // The launcher only records what it is asked to open, so no real browser starts; the clock is
  // passed twice because the deadline waiter takes it in two roles.
  auto web = std::make_shared<SystemWebAuthenticationSession>(
      context.get_executor(), launcher, std::make_shared<RegisteredScheme>(application),
      std::make_shared<SystemAuthorizationDeadlineWaiter>(clock, clock), diagnostics, application);
  // The test keeps its own reference to the broker that the handler also gets, so that it can ask
  // at the end which session the pairing published.
  auto broker = std::make_shared<DeviceSessionBroker>(
      makeStrand(context.get_executor()),
      std::make_shared<DeviceSessionRefreshCoordinator>(makeStrand(context.get_executor()), api, credentials, random),
      clock);

  PairingEffectServices services;
  services.api = api;
  services.credentials = credentials;
  services.installationIdentity =
      std::make_shared<SecretServiceInstallationIdentityStore>(pool.executor(), keychain, random);
  services.reconnectCandidates = std::make_shared<NoCandidates>();
  services.settings = std::make_shared<UserDefaultsDeploymentSettingsStore>(defaults);
  services.web = web;
  services.callbackDiagnostics = diagnostics;
  services.deviceSessions = broker;
  services.random = random;
  services.clock = clock;
  services.host = PairingHostDescription{"1.0.0", "Linux 6.1", "workstation"};
  auto handler = std::make_shared<PairingEffectHandler>(context.get_executor(), std::move(services));

  std::vector<ServiceEvent> events;
  auto send = [&events](ServiceEvent event) { events.push_back(std::move(event)); };
  // The running instance takes handed-over callbacks on its core queue.
  std::filesystem::create_directories(folder.path() / "runtime");
  const std::filesystem::path socket = folder.path() / "runtime" / "com.lumenwarden.companion" / "callback.socket";
  // A URL that arrives over the socket is answered through the same send as the effects, so the
  // outcome of the callback lands in events too.
  auto listener = CallbackURLListener::listen(context.get_executor(), socket,
                                              [&](std::string url) { handler->handleExternalURL(url, send); });

  // Turns the context until done holds or 30 s of real time have passed; the manual clock plays no
  // part. The result is a last call of done, so a condition met by the final handler still counts.
  const auto runUntil = [&context](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work is stopped, and run_one_for would then return at
      // once without running anything; restart clears that.
      context.restart();
      // The short slice lets done be asked again even when no handler is ready, as when the news
      // comes from another thread.
      context.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  Uuid::Bytes bytes{};
  // Only the last byte differs, and it lies outside the version and variant bits, so the two
  // operation ids stay distinct.
  bytes[15] = 1;
  const Uuid save = Uuid::version4(bytes);
  bytes[15] = 2;
  const Uuid connect = Uuid::version4(bytes);

  // The deployment has to be saved first: the effect that begins the pairing carries only an
  // operation id and no address.
  handler->handle(effect::SaveDeploymentFor{save, deployment.baseURL()}, send);
  ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
  // Drops the answer to the save, so that any event seen from here on belongs to the pairing.
  events.clear();
  handler->handle(effect::BeginPairingFor{connect}, send);
  // An event at this stage would mean the attempt ended before the browser was opened. Waiting for
  // either one makes that show at once instead of after the full 30 s.
  ASSERT_TRUE(runUntil([&] { return !launcher->opened.empty() || !events.empty(); }));
  ASSERT_TRUE(events.empty());
  ASSERT_TRUE(handler->pendingPairingOperation());
  // Copied now because the pending operation is gone once the pairing has succeeded, and the
  // verifier is still needed to check the exchange.
  const std::string state = handler->pendingPairingOperation()->material.state;
  const std::string verifier = handler->pendingPairingOperation()->material.verifier;

  // The deployment signs the user in and sends the browser on to the callback address.
  const std::string callback = "lumenwarden-companion://oauth/callback?code=code-0001&state=" + state;
  // The redirect is scripted both with and without the query, so it is served whichever form the
  // request is matched by.
  for (const char* path : {"/desktop/authorize?session=pairing_0001", "/desktop/authorize"}) {
    deployment.script("GET", path, ScriptedAnswer{302, "", {{"Location", callback}}});
  }
  HttpRequest authorize;
  authorize.method = "GET";
  // Joined without a slash, so the base URL has to end in one.
  authorize.url = deployment.baseURL() + "desktop/authorize?session=pairing_0001";
  authorize.timeouts = HttpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};
  authorize.errorBodyLimit = authorize.successBodyLimit = 4096;
  // The request makes progress only while the context is turned. Calling get() straight away would
  // block the one thread that turns it.
  std::future<HttpResponse> answer = asio::co_spawn(context, transport.send(authorize), asio::use_future);
  ASSERT_TRUE(runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const HttpResponse redirect = answer.get();
  // The redirect itself has to come back as the answer: its target has the application's own
  // scheme, which is for the desktop to open and not for HTTP to follow.
  ASSERT_EQ(redirect.status, 302);
  std::optional<std::string> location;
  for (const HttpHeader& header : redirect.headers) {
    // HTTP header names are case-insensitive, so both usual spellings are accepted.
    if (header.name == "location" || header.name == "Location") location = header.value;
  }
  // An empty optional compares unequal to any string, so a missing header fails here, before
  // location is dereferenced below.
  ASSERT_EQ(location, callback);

  // A second instance started with the URL hands it over.
  std::future<CallbackHandoffResult> handedOver =
      std::async(std::launch::async, [&] { return handOverCallbackURL(socket, *location); });
  // The handover runs on a thread of its own because the listener's handlers run only while this
  // thread turns the context.
  ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
  EXPECT_EQ(handedOver.get(), CallbackHandoffResult::delivered);
  // Comparing the whole list also rules out a second event, and the id ties the success to the
  // pairing and not to the earlier save.
  EXPECT_EQ(events, std::vector<ServiceEvent>{ServiceEvent{event::PairingSucceededFor{connect}}});

  // The code went to the token exchange with the attempt's verifier.
  const std::vector<RecordedRequest> requests = deployment.requests();
  ASSERT_FALSE(requests.empty());
  // The exchange has to be the last request the deployment saw, so a further call after it would
  // fail this line.
  EXPECT_EQ(requests.back().path, "/api/v1/desktop/token");
  EXPECT_NE(requests.back().body.find("code-0001"), std::string::npos);
  EXPECT_NE(requests.back().body.find(verifier), std::string::npos);
  EXPECT_FALSE(handler->pendingPairingOperation());

  // The credential is in the Secret Service, read back through a fresh store.
  SecretServiceCredentialStore reread(pool.executor(), std::make_shared<SecretServiceKeychain>());
  // This store has its own keychain object, so the credential cannot come from anything the first
  // store holds in memory. The store is a local of the test and outlives the load, which is waited
  // for below.
  std::future<std::optional<StoredCredential>> stored = asio::co_spawn(context, reread.load(), asio::use_future);
  ASSERT_TRUE(runUntil([&] { return stored.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::optional<StoredCredential> credential = stored.get();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->refreshToken, "refresh-token-0001");
  EXPECT_EQ(credential->deviceID, "device_0001");
  EXPECT_EQ(credential->deploymentURL, deployment.baseURL());

  // The access token is checked through the broker, the refresh token through the store above.
  std::future<std::optional<ActiveDeviceSession>> session =
      asio::co_spawn(context, broker->currentSession(), asio::use_future);
  ASSERT_TRUE(runUntil([&] { return session.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::optional<ActiveDeviceSession> published = session.get();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->accessToken, "access.token-0001");
  EXPECT_EQ(published->deviceID, "device_0001");
  // Stopped while the handler and send still exist, since the listener's callback refers to both.
  listener->stop();
}

}  // namespace
}  // namespace lw::test
