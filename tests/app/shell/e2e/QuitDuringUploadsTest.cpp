// The quit while the network holds the uploads: the process's core with the production
// composition root, its own pools and shutdown order, the real clock and sleeper, and the
// production transport over TLS on loopback to the fake deployment. Recordings closed before the
// launch are taken up again at once; the deployment holds their part uploads unanswered and asks
// one of them to wait twenty seconds before trying again. The quit neither waits for those
// answers nor for the wait, and nothing reaches the deployment after it began.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "app/shell/ProductionEffectHandler.h"
#include "app/shell/e2e/LongLivedTokens.h"
#include "composition/AutomaticTransferRetries.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/ProductionComposition.h"
#include "composition/ProductionEnvironmentFakes.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "core/JsonFileUserDefaults.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "state/AppCoordinator.h"
#include "state/StateMachineInput.h"
#include "support/SpoolStoreFixture.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class NoOpShell final : public CompanionShellPresenting {
 public:
  void applyState(const AppState&) override {}
  void presentDashboard() override {}
};

class QuitDuringUploadsTest : public SpoolStoreTest {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "runtime"}) std::filesystem::create_directories(temp.path() / name);
    std::filesystem::permissions(temp.path() / "runtime", std::filesystem::perms::owner_all);
    // The spool's root is the data folder's recordings: the process finds what the test wrote.
    variables = {{"HOME", (temp.path() / "home").string()},
                 {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                 {"XDG_DATA_HOME", temp.path().string()},
                 {"XDG_RUNTIME_DIR", (temp.path() / "runtime").string()}};
    scriptLongLivedTokens(deployment);

    // A device paired earlier: its credential in the keychain and the deployment's address saved.
    asio::io_context context;
    StoredCredential credential;
    credential.protocolVersion = 2;
    credential.deploymentURL = deployment.baseURL();
    credential.refreshToken = "refresh-token-0000";
    credential.deviceID = "device_0001";
    credential.deploymentID = DeploymentID{"deployment_0001"};
    SecretServiceCredentialStore credentials(context.get_executor(), keychain);
    asio::co_spawn(context, credentials.save(credential), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    context.run();
    JsonFileUserDefaults defaults(temp.path() / "config" / std::string(kUserDefaultsFolderName),
                                  std::string(kUserDefaultsFileName), Logger(test.logSink, "user-defaults"));
    defaults.setString(kDeploymentURLKey, deployment.baseURL());

    // Four recordings of a minute and a half, closed before the launch.
    for (int index = 1; index <= 4; ++index) {
      const std::string id = "rec-quit-000" + std::to_string(index);
      SpoolManifest manifest = openManifest(id);
      manifest.deviceID = "device_0001";
      manifest.deploymentID = "deployment_0001";
      spool->createAdHocRecording(manifest, false);
      for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
        storePart(SpoolTrack::microphone, sequence, std::vector<std::uint8_t>(4'000, 7), id);
      }
      spool->closeManifest(id, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T09:16:31Z", {}, {});
    }
    spool.reset();

    // Every part upload is held far longer than the quit may take; one create is asked to wait.
    deployment.delayParts(120s);
    deployment.script("POST", "/api/v1/desktop/recordings",
                      ScriptedAnswer{503, R"({"error":"busy"})", {{"Retry-After", "20"}}});
  }

  CompanionProcessOptions options() {
    CompanionProcessOptions o;
    o.testHost = true;
    o.localizationTables = LocalizationTables::load(LW_RESOURCES_DIR);
    o.environment = [this](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    };
    o.callbackSocket = callbackSocketPath(o.environment);
    o.logSink = test.logSink;
    o.keychain = keychain;
    o.lifecycle = std::make_shared<NoLifecycle>();
    o.handleTerminationSignals = false;
    o.makeEffectHandler = [this](const ProcessServices& services) {
      const auto transport = [this] { return std::make_shared<CurlHttpTransport>(authority.certificatePEM()); };
      ProductionEnvironment env =
          test.environment(transport(), transport(), transport(), std::make_shared<FfmpegM4AAudioFileCoder>());
      // The process's own pools, clock, sleeper, defaults and spool locks.
      shareProcessServices(env, services);
      auto composition = std::make_shared<ProductionComposition>(makeProduction(std::move(env)));
      return EffectHandling{
          .handler = composition->router,
          .microphoneActivityMonitor = nullptr,
          .keepAlive = composition,
          .spoolPolicy = SpoolPolicy{},
          .leftoverAudioReader = nullptr,
          .attachCoordinator =
              [retries = composition->transferRetries](std::weak_ptr<AppCoordinator> coordinator) {
                retries->attach(std::move(coordinator));
              },
          .partRemuxer = nullptr,
      };
    };
    return o;
  }

  std::size_t requests(const std::string& method, const std::string& pathPart) const {
    std::size_t count = 0;
    for (const RecordedRequest& request : deployment.requests()) {
      if (request.method == method && request.path.find(pathPart) != std::string::npos) ++count;
    }
    return count;
  }

  std::map<std::string, std::string> variables;
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  // The fakes of the platform's desktop services; its clock and transports are not used.
  asio::io_context unused;
  TestProcess test{unused.get_executor()};
};

TEST_F(QuitDuringUploadsTest, TheQuitCancelsHeldUploadsAndAWaitingRetryAndSendsNothingMore) {
  CompanionProcess process(options());
  process.start(std::make_shared<NoOpShell>());
  process.applicationWillFinishLaunching();

  // Three recordings each have a part held by the deployment; the fourth waits out the hint.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while ((deployment.mostPartsAtOnce() < 3 || requests("POST", "/api/v1/desktop/recordings") < 4) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(deployment.mostPartsAtOnce(), 3U) << "one part at a time for each of three recordings";
  ASSERT_GE(requests("POST", "/api/v1/desktop/recordings"), 4U);

  const std::size_t begun = deployment.requestsBegun();
  const auto quit = std::chrono::steady_clock::now();
  process.shutdown();
  const auto took = std::chrono::steady_clock::now() - quit;
  // The answers are held for two minutes and the retry waits twenty seconds: a quit that waited
  // for either would take that long. Its own bound is a few seconds.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(deployment.requestsBegun(), begun) << "a request reached the deployment after the quit began";
}

// An instance that is going away answers no hand-over: the second instance keeps trying and,
// once the first has gone, finds nobody listening and starts itself.
TEST_F(QuitDuringUploadsTest, ASecondLaunchDoesNotHandItsURLToAnInstanceGoingAway) {
  CompanionProcess process(options());
  process.start(std::make_shared<NoOpShell>());
  const std::filesystem::path socket = *callbackSocketPath(options().environment);
  EXPECT_EQ(handOverCallbackURL(socket, kShowWindowRequest), CallbackHandoffResult::delivered);

  // The application ends as the state machine ends it; the process is torn down a little later.
  process.post([&process] {
    AppCoordinator& coordinator = *process.coordinator();
    coordinator.send(StateMachineInput{UserIntent{intent::RequestQuit{}}});
    if (!coordinator.applicationHasTerminated() && coordinator.state().quit == QuitState::confirmationRequired) {
      coordinator.send(StateMachineInput{UserIntent{intent::ConfirmQuit{}}});
    }
  });
  const auto ended = std::chrono::steady_clock::now() + 20s;
  while (!process.applicationHasTerminated() && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(process.applicationHasTerminated());
  std::thread teardown([&process] {
    std::this_thread::sleep_for(1s);
    process.shutdown();
  });
  EXPECT_EQ(handOverCallbackURL(socket, "lumenwarden-companion://oauth/callback?code=c&state=s"),
            CallbackHandoffResult::noListener);
  teardown.join();
}

}  // namespace
}  // namespace lw::test
