// The production composition over the real platform: the Secret Service, PipeWire, FFmpeg,
// libcurl against a deployment over TLS on loopback, the notification server's bus, XDG
// autostart, and the spool under the user's data folder. Only the browser and the callback
// scheme's registration are stood in for, so that no real browser opens. The daemons are the
// test's own.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/SystemCaptureClocks.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/ProductionComposition.h"
#include "connection/PairingEffectHandler.h"
#include "core/JsonFileUserDefaults.h"
#include "core/async/BlockingPool.h"
#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "core/async/WorkerPool.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/dbus/FreedesktopNotificationService.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/pipewire/PipeWireMicrophonePermissionProvider.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/XdgAutostartEntry.h"
#include "recording/RecordingFakes.h"
#include "spool/EncryptedSpool.h"
#include "support/PairingDesktopFakes.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "ui/AppLocalization.h"

namespace lw::test {
namespace {

// Points XDG_DATA_HOME at a folder for the test's life.
class DataHome {
 public:
  // Copies the old value into a string before setenv runs, because the pointer getenv returned may
  // no longer be valid once the environment changes.
  explicit DataHome(const std::filesystem::path& folder) {
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previous_ = previous;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  // Puts the environment back as it was. A variable that was set to an empty value becomes empty
  // again, and one that was not set is removed.
  ~DataHome() {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  // Empty means the variable was not set at all, which differs from being set to an empty string.
  std::optional<std::string> previous_;
};

// The locals are destroyed in reverse order, so the daemons, the folder and the deployment
// declared first are still there while the composition and the pools go away.
TEST(ProductionCompositionIntegrationTest, TheRealServicesComposeAndTheRouterReachesEachOfThem) {
  PrivatePipeWire pipeWire;
  PrivateSecretService secretService;
  TempDirectory folder;
  // Has to come after the folder it points into and before defaultSpoolRoot reads the variable
  // below. Otherwise the recordings would land in the user's own data folder.
  DataHome dataHome(folder.path() / "data");
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};

  // The core queue outlives the pools, and the pools the composition.
  asio::io_context coreQueue;
  BlockingPool blocking{2};
  BlockingPool captureSpool{2};
  WorkerPool workers{2};
  WorkerPool capture{1};
  auto logSink = std::make_shared<RecordingLogSink>();
  auto clock = std::make_shared<SystemClock>();
  auto random = std::make_shared<SystemRandomness>();
  // Declared before env, so it is still alive when the notification service that receives it is
  // destroyed.
  AppLocalization localization(
      std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "language.json", Logger(logSink, "user-defaults")),
      std::vector<std::string>{"en-US"}, LocalizationTables::load(LW_RESOURCES_DIR));
  // Reads the variable DataHome has just set, so the result lies under the temporary folder. The
  // check on the spool's root below confirms the whole path.
  const std::optional<std::filesystem::path> recordings = defaultSpoolRoot(std::getenv("XDG_DATA_HOME"), nullptr);
  ASSERT_TRUE(recordings);
  // The test keeps its own pointer to the launcher, since env is moved away and the opened URLs
  // are read from it later.
  auto launcher = std::make_shared<RecordingLauncher>();
  const std::filesystem::path desktopEntry = folder.path() / "applications" / "com.lumenwarden.companion.desktop";

  // Each field is filled before makeProduction takes the whole struct. Later steps use only the
  // composition and the locals the test still holds.
  ProductionEnvironment env;
  env.coreQueue = coreQueue.get_executor();
  env.workers = workers.executor();
  env.blocking = blocking.executor();
  env.captureSpool = captureSpool.executor();
  env.capture = capture.executor();
  env.spoolLocks = std::make_shared<SpoolLockRegistry>();
  env.callbackDiagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(logSink);
  env.lifecycle = std::make_shared<NoLifecycle>();
  // The deployment's certificate comes from the test's own authority, so each of the three
  // transports is given that authority's certificate. Without it the TLS handshake would be
  // refused.
  env.pairingTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
  env.recordingsTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
  env.claimsTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
  env.keychain = std::make_shared<SecretServiceKeychain>();
  // Wraps the JSON file with a write-behind layer that gets the blocking pool. It uses
  // defaults.json, next to the language.json that localization uses in the same folder.
  env.defaults = std::make_shared<WriteBehindUserDefaults>(
      blocking.executor(),
      std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "defaults.json", Logger(logSink, "user-defaults")));
  env.clock = clock;
  env.sleeper = std::make_shared<SystemSleeper>();
  env.random = random;
  env.logSink = logSink;
  env.recordingsFolder = *recordings;
  env.captureSources = std::make_shared<SystemCaptureSourceFactory>(blocking.executor(), *random);
  env.routeSnapshots =
      std::make_shared<PipeWireAudioRouteSnapshotProvider>(std::make_shared<PipeWireMicrophonePermissionReader>());
  env.m4aCoder = std::make_shared<FfmpegM4AAudioFileCoder>();
  env.partRemuxer = std::make_shared<FfmpegM4AAudioFileCoder>();
  env.captureRecordingClock = std::make_shared<SystemCaptureRecordingClock>();
  // The timebase belongs to the clock class set on the line above. If one is replaced, the other
  // has to follow, or host times would be converted with the wrong scale.
  env.captureTimebase = SystemCaptureRecordingClock::kTimebase;
  env.captureStartClock = std::make_shared<SystemCaptureStartClock>(*clock);
  env.microphonePermission = std::make_shared<PipeWireMicrophonePermissionProvider>(blocking.executor());
  // Both paths lie in the temporary folder, so the user's real autostart folder is left alone.
  env.startAtLoginClient =
      std::make_shared<XdgAutostartEntry>(folder.path() / "autostart", folder.path() / "bin" / "lumenwarden-companion");
  env.notificationService = std::make_shared<FreedesktopNotificationService>(
      coreQueue.get_executor(), blocking.executor(), localization, FreedesktopNotificationOptions{}, nullptr);
  env.browser = launcher;
  // The registry gets the same desktop entry path as applicationDesktopEntry below, so the two
  // agree about which application the scheme belongs to.
  env.callbackSchemeRegistry = std::make_shared<RegisteredScheme>(desktopEntry);
  env.applicationDesktopEntry = desktopEntry;
  env.host = PairingHostDescription::system();

  ProductionComposition composed = makeProduction(std::move(env));
  EXPECT_EQ(composed.spool->root(), folder.path() / "data" / "Lumenwarden Companion" / "Recordings");

  std::vector<ServiceEvent> events;
  // The vector has no lock, so events have to be sent on this thread, the one that runs coreQueue.
  const ServiceEventSender send = [&events](ServiceEvent event) { events.push_back(std::move(event)); };
  // Drives the core queue by hand: it runs at most one handler per round, waiting up to 50 ms for
  // it, then asks the condition again. It gives up after 30 seconds.
  const auto runUntil = [&coreQueue](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and later runs return at once.
      // Without the restart, answers that the pools post afterwards would never be handled.
      coreQueue.restart();
      coreQueue.run_one_for(std::chrono::milliseconds(50));
    }
    // Asks once more, so that a condition met by the last round before the deadline still counts.
    return done();
  };

  // The defaults file, then the pairing: discovery and the pairing session over TLS, the
  // installation secret in the Secret Service, the spool's reconnect scan, the browser.
  const Uuid save = Uuid::version4(Uuid::Bytes{1});
  composed.router->handle(effect::SaveDeploymentFor{save, deployment.baseURL()}, send);
  ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
  // Comparing the whole vector also proves that no second event was sent.
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::DeploymentConfiguredFor{save, deployment.baseURL()}}));

  // Drops the answer to the save, so that the checks below see only what the pairing sends.
  events.clear();
  composed.router->handle(effect::BeginPairingFor{Uuid::version4(Uuid::Bytes{2})}, send);
  // Also stops on an event, so that a failed pairing ends the wait at once instead of after 30
  // seconds. The next check then reports it.
  ASSERT_TRUE(runUntil([&] { return !launcher->opened.empty() || !events.empty(); }));
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(launcher->opened.size(), 1U);
  EXPECT_EQ(launcher->opened.front(), "https://127.0.0.1/desktop/authorize?session=pairing_0001");
  std::vector<std::string> paths;
  // Collects the paths in the order they arrived: discovery has to come first, then the creation
  // of the pairing session, and nothing else.
  for (const RecordedRequest& request : deployment.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/.well-known/lumenwarden-companion", "/api/v1/desktop/pairing-sessions"}));

  // The microphone permission through PipeWire, the notification state through the session bus
  // (which has no notification server). The fake's pairing session has long expired by the real
  // clock, so the sign-in may end meanwhile: only these two answers are looked for.
  events.clear();
  // Both effects are handed over before the queue runs again, so their answers may arrive in
  // either order. That is why each is searched for rather than compared by position.
  composed.router->handle(effect::RefreshSystemPermissionStatus{}, send);
  composed.router->handle(effect::RefreshNotificationAuthorization{}, send);
  const ServiceEvent permissions{event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::notDetermined}};
  const ServiceEvent notifications{event::NotificationAuthorizationChanged{NotificationAuthorizationState::unavailable}};
  const auto answered = [&events](const ServiceEvent& answer) {
    return std::find(events.begin(), events.end(), answer) != events.end();
  };
  // Does not abort on failure, so the two checks below can tell which answer is missing, and the
  // shutdown still runs.
  EXPECT_TRUE(runUntil([&] { return answered(permissions) && answered(notifications); }));
  EXPECT_TRUE(answered(permissions)) << "the microphone is PipeWire's to grant";
  EXPECT_TRUE(answered(notifications));

  // The same bytes give the same Uuid as in BeginPairingFor above, so this cancels the pairing
  // that was begun there.
  composed.router->handle(effect::CancelPairingFor{Uuid::version4(Uuid::Bytes{2})}, send);
  composed.router->shutdown();
  coreQueue.restart();
  // Runs what is ready after the shutdown without waiting for more, while the locals that the
  // handlers may use still exist.
  coreQueue.poll();
}

}  // namespace
}  // namespace lw::test
