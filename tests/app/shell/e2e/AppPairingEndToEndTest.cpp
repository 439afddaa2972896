// The application's core with the production composition root: a private Secret Service on a
// private session bus, the fake deployment over TLS on loopback, and the sign-in's callback
// handed over through the real socket as a second instance hands it. Only the browser and the
// callback scheme's registration are stood in for, and the transports trust the test's
// certificate authority.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "app/shell/ProductionEffectHandler.h"
#include <nlohmann/json.hpp>

#include "platform/curl/CurlHttpTransport.h"
#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "support/PairingDesktopFakes.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

// The browser: remembers what it was asked to open, from the main queue.
class ThreadSafeLauncher final : public DefaultBrowserLaunching {
 public:
  asio::awaitable<bool> open(std::string url) override {
    std::lock_guard lock(mutex);
    opened.push_back(std::move(url));
    changed.notify_all();
    co_return true;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> opened;
};

// The GUI: every published state, for the test thread to wait on.
class WaitingShell final : public CompanionShellPresenting {
 public:
  void applyState(const AppState& state) override {
    std::lock_guard lock(mutex_);
    latest_ = state;
    changed_.notify_all();
  }
  void presentDashboard() override {}
  bool waitFor(const std::function<bool(const AppState&)>& condition, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return latest_ && condition(*latest_); });
  }
  AppState latest() {
    std::lock_guard lock(mutex_);
    return latest_.value_or(AppState{});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<AppState> latest_;
};

TEST(AppPairingEndToEndTest, PairsThroughTheHandedOverCallback) {
  PrivateSecretService secretService;
  TempDirectory folder;
  for (const char* name : {"home", "config", "data", "runtime"}) std::filesystem::create_directories(folder.path() / name);
  std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> variables = {
      {"HOME", (folder.path() / "home").string()},
      {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
      {"XDG_DATA_HOME", (folder.path() / "data").string()},
      {"XDG_RUNTIME_DIR", (folder.path() / "runtime").string()}};
  const EnvironmentLookup environment = [&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? std::getenv(name) : found->second.c_str();
  };
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  auto launcher = std::make_shared<ThreadSafeLauncher>();
  const std::filesystem::path desktopEntry = folder.path() / "applications" / "com.lumenwarden.companion.desktop";

  CompanionProcessOptions options;
  options.testHost = true;
  options.resourcesDirectory = LW_RESOURCES_DIR;
  options.environment = environment;
  options.callbackSocket = callbackSocketPath(environment);
  options.logSink = std::make_shared<RecordingLogSink>();
  options.keychain = std::make_shared<SecretServiceKeychain>();
  options.lifecycle = std::make_shared<NoLifecycle>();
  options.handleTerminationSignals = false;
  options.makeEffectHandler = [&](const ProcessServices& services) {
    ProductionEnvironment env = productionEnvironment(services);
    env.pairingTransport = std::make_shared<CurlHttpTransport>(*services.blockingPool, authority.certificatePEM());
    env.recordingsTransport = std::make_shared<CurlHttpTransport>(*services.blockingPool, authority.certificatePEM());
    env.claimsTransport = std::make_shared<CurlHttpTransport>(*services.blockingPool, authority.certificatePEM());
    env.browser = launcher;
    env.callbackSchemeRegistry = std::make_shared<RegisteredScheme>(desktopEntry);
    env.applicationDesktopEntry = desktopEntry;
    return composeProductionEffectHandling(std::move(env), services);
  };
  ASSERT_TRUE(options.callbackSocket);
  const std::filesystem::path socket = *options.callbackSocket;

  const auto diagnosis = [&deployment, sink = std::static_pointer_cast<RecordingLogSink>(options.logSink)] {
    std::string text;
    for (const RecordedRequest& request : deployment.requests()) text += request.method + " " + request.path + "\n";
    for (const auto& entry : sink->entries()) text += entry.category + ": " + entry.message + "\n";
    return text;
  };
  CompanionProcess process(std::move(options));
  auto shell = std::make_shared<WaitingShell>();
  process.start(shell);
  process.applicationWillFinishLaunching();

  // The bootstrap settles (the restore finds no credential) within its deadline.
  ASSERT_TRUE(shell->waitFor(
      [](const AppState& s) { return !s.bootstrapOperation && s.onboarding != OnboardingState::checking; }, 60s));
  EXPECT_EQ(shell->latest().connection, ConnectionState::unpaired);

  process.sendIntent(UserIntent{intent::SaveDeployment{deployment.baseURL()}});
  ASSERT_TRUE(shell->waitFor([&](const AppState& s) { return s.deploymentURL == deployment.baseURL(); }, 30s));
  // A pairing session that lasts past the real clock's now.
  deployment.script("POST", "/api/v1/desktop/pairing-sessions",
                    ScriptedAnswer{201,
                                   R"({"pairing_session_id":"pairing_0001",)"
                                   R"("authorization_url":"https://127.0.0.1/desktop/authorize?session=pairing_0001",)"
                                   R"("expires_at":"2099-01-01T00:00:00Z"})",
                                   {}});
  process.sendIntent(UserIntent{intent::BeginPairing{}});
  {
    std::unique_lock lock(launcher->mutex);
    ASSERT_TRUE(launcher->changed.wait_for(lock, 30s, [&] { return !launcher->opened.empty(); }));
    EXPECT_EQ(launcher->opened.front(), "https://127.0.0.1/desktop/authorize?session=pairing_0001");
  }

  // The deployment signs the user in and sends the browser to the callback, which the desktop
  // hands to a second instance; that one hands it to the running application.
  std::optional<std::string> state;
  for (const RecordedRequest& request : deployment.requests()) {
    if (request.path != "/api/v1/desktop/pairing-sessions") continue;
    state = nlohmann::json::parse(request.body).at("state").get<std::string>();
  }
  ASSERT_TRUE(state);
  const std::string callback = "lumenwarden-companion://oauth/callback?code=code-0001&state=" + *state;
  EXPECT_EQ(handOverCallbackURL(socket, callback), CallbackHandoffResult::delivered);

  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return s.connection == ConnectionState::paired; }, 30s))
      << "connection stayed " << static_cast<int>(shell->latest().connection) << "; " << diagnosis();
  const std::vector<RecordedRequest> requests = deployment.requests();
  ASSERT_FALSE(requests.empty());
  bool exchanged = false;
  for (const RecordedRequest& request : requests) {
    if (request.path == "/api/v1/desktop/token" && request.body.find("code-0001") != std::string::npos) exchanged = true;
  }
  EXPECT_TRUE(exchanged);

  process.shutdown();
  EXPECT_FALSE(process.isRunning());
}

}  // namespace
}  // namespace lw::test
