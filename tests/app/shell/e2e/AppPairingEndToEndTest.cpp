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
#include <set>
#include <thread>
#include <variant>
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
#include "support/pipewire/PrivatePipeWire.h"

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

// The user at the prompts' alerts: each alert waits for the test to answer it, as a click would,
// on the main queue.
class WaitingAlerts final : public AlertPresenting {
 public:
  class Handle final : public AlertHandle {
   public:
    void setTexts(const AlertTexts&) override {}
    void setConfirmTitle(const std::string&) override {}
    void close() override {}
  };
  std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool)> answered) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({texts, std::move(answered)});
    changed_.notify_all();
    return std::make_unique<Handle>();
  }
  // Waits for the `index`th alert and confirms it from the main queue; answers its texts.
  std::optional<AlertTexts> confirm(std::size_t index, CompanionProcess& process, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return shown_.size() > index; })) return std::nullopt;
    process.post([answered = shown_[index].answered] { answered(true); });
    return shown_[index].texts;
  }

 private:
  struct Shown {
    AlertTexts texts;
    std::function<void(bool)> answered;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
};

class AppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "data", "runtime"}) std::filesystem::create_directories(folder.path() / name);
    std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
    variables = {{"HOME", (folder.path() / "home").string()},
                 {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                 {"XDG_DATA_HOME", (folder.path() / "data").string()},
                 {"XDG_RUNTIME_DIR", (folder.path() / "runtime").string()}};
    // Tokens that outlive the real clock's now, for the exchange and every refresh.
    const std::string tokens = R"({"access_token":"access.token-0001","access_token_expires_at":"2099-01-01T00:00:00Z",)"
                               R"("refresh_token":"refresh-token-0001","device_id":"device_0001",)"
                               R"("deployment_id":"deployment_0001","scopes":["recordings:write"]})";
    deployment.script("POST", "/api/v1/desktop/token", ScriptedAnswer{200, tokens, {}});
    for (int refresh = 0; refresh < 8; ++refresh) {
      deployment.script("POST", "/api/v1/desktop/token/refresh", ScriptedAnswer{200, tokens, {}});
    }
  }

  // The core over the production composition root; only the browser, the callback scheme's
  // registration and the transports' trusted authority are the test's.
  void startProcess() {
    const EnvironmentLookup environment = [this](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? std::getenv(name) : found->second.c_str();
    };
    CompanionProcessOptions options;
    options.testHost = true;
    options.resourcesDirectory = LW_RESOURCES_DIR;
    options.environment = environment;
    options.callbackSocket = callbackSocketPath(environment);
    options.logSink = sink;
    options.keychain = std::make_shared<SecretServiceKeychain>();
    options.lifecycle = std::make_shared<NoLifecycle>();
    options.promptAlerts = alerts;
    options.handleTerminationSignals = false;
    options.makeEffectHandler = [this](const ProcessServices& services) {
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
    socket = *options.callbackSocket;
    process.emplace(std::move(options));
    process->start(shell);
    process->applicationWillFinishLaunching();
  }

  // The user saves the deployment and signs in; the browser's callback reaches the running
  // application through a second instance's hand-over.
  void pair() {
    // The bootstrap settles (the restore finds no credential) within its deadline.
    ASSERT_TRUE(shell->waitFor(
        [](const AppState& s) { return !s.bootstrapOperation && s.onboarding != OnboardingState::checking; }, 60s));
    EXPECT_EQ(shell->latest().connection, ConnectionState::unpaired);

    process->sendIntent(UserIntent{intent::SaveDeployment{deployment.baseURL()}});
    ASSERT_TRUE(shell->waitFor([&](const AppState& s) { return s.deploymentURL == deployment.baseURL(); }, 30s));
    // A pairing session that lasts past the real clock's now.
    deployment.script("POST", "/api/v1/desktop/pairing-sessions",
                      ScriptedAnswer{201,
                                     R"({"pairing_session_id":"pairing_0001",)"
                                     R"("authorization_url":"https://127.0.0.1/desktop/authorize?session=pairing_0001",)"
                                     R"("expires_at":"2099-01-01T00:00:00Z"})",
                                     {}});
    process->sendIntent(UserIntent{intent::BeginPairing{}});
    {
      std::unique_lock lock(launcher->mutex);
      ASSERT_TRUE(launcher->changed.wait_for(lock, 30s, [&] { return !launcher->opened.empty(); }));
      EXPECT_EQ(launcher->opened.front(), "https://127.0.0.1/desktop/authorize?session=pairing_0001");
    }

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
    bool exchanged = false;
    for (const RecordedRequest& request : deployment.requests()) {
      if (request.path == "/api/v1/desktop/token" && request.body.find("code-0001") != std::string::npos) exchanged = true;
    }
    EXPECT_TRUE(exchanged);
  }

  std::string diagnosis() const {
    std::string text;
    for (const RecordedRequest& request : deployment.requests()) text += request.method + " " + request.path + "\n";
    for (const auto& entry : sink->entries()) text += entry.category + ": " + entry.message + "\n";
    return text;
  }

  PrivateSecretService secretService;
  TempDirectory folder;
  std::map<std::string, std::string> variables;
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  std::shared_ptr<ThreadSafeLauncher> launcher = std::make_shared<ThreadSafeLauncher>();
  std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<WaitingAlerts> alerts = std::make_shared<WaitingAlerts>();
  std::shared_ptr<WaitingShell> shell = std::make_shared<WaitingShell>();
  std::filesystem::path desktopEntry = folder.path() / "applications" / "com.lumenwarden.companion.desktop";
  std::filesystem::path socket;
  std::optional<CompanionProcess> process;
};

TEST_F(AppEndToEndTest, PairsThroughTheHandedOverCallback) {
  ASSERT_NO_FATAL_FAILURE(startProcess());
  ASSERT_NO_FATAL_FAILURE(pair());
  process->shutdown();
  EXPECT_FALSE(process->isRunning());
}

// With a PipeWire server of its own: a tone plays into the default sink (the system mix) while
// another application records the virtual microphone. The user confirms the offered recording;
// once that application lets the microphone go, the stop delay passes, the user confirms the
// stop, and the recording is uploaded, finalized and kept as a local backup.
TEST_F(AppEndToEndTest, MicrophoneActivityIsRecordedUploadedAndFinalized) {
  PrivatePipeWire pipewire;
  ASSERT_NO_FATAL_FAILURE(startProcess());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_TRUE(shell->waitFor(
      [](const AppState& s) {
        return s.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared &&
               allowsCapture(s.permissions);
      },
      30s))
      << "runtime " << static_cast<int>(shell->latest().adHocRecordingRuntimeCapability) << ", permissions "
      << static_cast<int>(shell->latest().permissions) << "; " << diagnosis();
  const RecordingAutomationPreferences preferences = shell->latest().recordingAutomationPreferences;
  ASSERT_TRUE(preferences.monitorsMicrophoneActivity && preferences.asksBeforeStart && preferences.asksBeforeStop);

  pipewire.playToneIntoDefaultSink(440, 60);
  pipewire.feedToneIntoSource(1'000, 60);
  const pid_t meeting = pipewire.startRecorder("Meeting App");
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<prompt::ConfirmStart>(s.recordingPrompt); },
                             30s))
      << "no start offered; " << diagnosis();
  ASSERT_TRUE(alerts->confirm(0, *process, 5s));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<session::Recording>(s.session); }, 30s))
      << diagnosis();

  // A few seconds of both tracks; then the meeting ends.
  std::this_thread::sleep_for(4s);
  pipewire.stopRecorder(meeting);
  const auto stopsAt = std::chrono::steady_clock::now() + std::chrono::seconds(seconds(preferences.stopDelay));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<prompt::ConfirmStop>(s.recordingPrompt); },
                             std::chrono::seconds(seconds(preferences.stopDelay)) + 20s))
      << diagnosis();
  EXPECT_GE(std::chrono::steady_clock::now(), stopsAt - 3s) << "the stop was offered before its delay";
  ASSERT_TRUE(alerts->confirm(1, *process, 5s));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return !std::holds_alternative<session::Recording>(s.session); }, 30s));

  // Uploaded part by part, finalized, and shown as a retained backup.
  ASSERT_TRUE(shell->waitFor(
      [](const AppState& s) {
        return s.backgroundUploads.size() == 1 &&
               s.backgroundUploads.front().phase == BackgroundUploadWork::Phase::backupRetained;
      },
      60s))
      << diagnosis();
  std::size_t parts = 0;
  std::set<std::string> tracks;
  bool finalized = false;
  for (const RecordedRequest& request : deployment.requests()) {
    if (request.method == "PUT" && request.path.find("/parts/") != std::string::npos) {
      ++parts;
      // ".../parts/<track>/<sequence>"
      const std::string afterParts = request.path.substr(request.path.find("/parts/") + 7);
      tracks.insert(afterParts.substr(0, afterParts.find('/')));
      EXPECT_GT(request.bodySize, 0U);
    }
    if (request.method == "POST" && request.path.ends_with("/finalize")) finalized = true;
  }
  EXPECT_GE(parts, 2U) << diagnosis();
  EXPECT_EQ(tracks.size(), 2U) << "the microphone and the system mix";
  EXPECT_TRUE(finalized);

  process->shutdown();
  EXPECT_FALSE(process->isRunning());
}

}  // namespace
}  // namespace lw::test
