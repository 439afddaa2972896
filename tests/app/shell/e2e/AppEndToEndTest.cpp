// The application with the production composition root: a private Secret Service on a private
// session bus, the fake deployment over TLS on loopback, and the sign-in's callback handed over
// through the real socket as a second instance hands it. The recording road adds a private
// PipeWire server (real capture, microphone activity, FFmpeg) and the Qt shell on a private X
// server, whose tray menu and dashboard are left as screenshots in the build folder. Only the
// browser, the callback scheme's registration and the prompts' alerts (answered by the test as
// the user's clicks) are stood in for, and the transports trust the test's certificate
// authority.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/ProductionEffectHandler.h"
#include <nlohmann/json.hpp>

#include "platform/curl/CurlHttpTransport.h"
#include "platform/secret_service/PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "support/PairingDesktopFakes.h"
#include "support/PrivateXServer.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "app/shell/e2e/LongLivedTokens.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "support/qt/ImageColours.h"
#include "support/qt/XServerQtEnvironment.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kXServer =
    ::testing::AddGlobalTestEnvironment(new XServerQtEnvironment("1280x800x24", QStringLiteral("Fusion")));

// Runs what the GUI thread has been handed.
void settleGui() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Each published state to the test's waiting shell and to the GUI's shell.
class BothShells final : public CompanionShellPresenting {
 public:
  BothShells(std::shared_ptr<CompanionShellPresenting> first, std::shared_ptr<CompanionShellPresenting> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void applyState(const AppState& state) override {
    first_->applyState(state);
    second_->applyState(state);
  }
  void presentDashboard() override {
    first_->presentDashboard();
    second_->presentDashboard();
  }

 private:
  std::shared_ptr<CompanionShellPresenting> first_;
  std::shared_ptr<CompanionShellPresenting> second_;
};

class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

// The browser: remembers what it was asked to open, from the core queue.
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
    history_.push_back(state);
    changed_.notify_all();
  }
  void presentDashboard() override {}
  bool waitFor(const std::function<bool(const AppState&)>& condition, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return latest_ && condition(*latest_); });
  }
  // Whether any state published so far, however briefly it held, meets `condition`.
  bool waitForAny(const std::function<bool(const AppState&)>& condition, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    return changed_.wait_for(lock, timeout, [&] {
      for (; checked < history_.size(); ++checked) {
        if (condition(history_[checked])) return true;
      }
      return false;
    });
  }
  AppState latest() {
    std::lock_guard lock(mutex_);
    return latest_.value_or(AppState{});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<AppState> latest_;
  std::vector<AppState> history_;
};

// The user at the prompts' alerts: each alert waits for the test to answer it, as a click would,
// on the core queue.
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
  // Waits for the `index`th alert and confirms it from the core queue; answers its texts.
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
    scriptLongLivedTokens(deployment);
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
    options.localizationTables = LocalizationTables::load(LW_RESOURCES_DIR);
    options.environment = environment;
    options.callbackSocket = callbackSocketPath(environment);
    options.logSink = sink;
    options.keychain = std::make_shared<SecretServiceKeychain>();
    options.lifecycle = std::make_shared<NoLifecycle>();
    options.promptAlerts = alerts;
    options.handleTerminationSignals = false;
    options.makeEffectHandler = [this](const ProcessServices& services) {
      ProductionEnvironment env = productionEnvironment(services);
      env.pairingTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
      env.recordingsTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
      env.claimsTransport = std::make_shared<CurlHttpTransport>(authority.certificatePEM());
      env.browser = launcher;
      env.callbackSchemeRegistry = std::make_shared<RegisteredScheme>(desktopEntry);
      env.applicationDesktopEntry = desktopEntry;
      return composeProductionEffectHandling(std::move(env), services);
    };
    ASSERT_TRUE(options.callbackSocket);
    socket = *options.callbackSocket;
    process.emplace(std::move(options));
    std::shared_ptr<CompanionShellPresenting> presenter = shell;
    if (withGui) {
      // The application's GUI side, as the entry point composes it.
      guiLocalization = std::make_unique<AppLocalization>(process->guiDefaults(), std::vector<std::string>{"en"},
                                                          LocalizationTables::load(LW_RESOURCES_DIR));
      CompanionProcess& core = *process;
      ShellCore shellCore{
          .postToCoreQueue = [&core](std::function<void()> work) { core.post(std::move(work)); },
          .sink = std::make_shared<ProcessIntentSink>(core),
          .performRecordingCommand =
              [&core](const UserIntent& intent) { core.delegate().performRecordingCommand(intent); },
          .requestQuit = [&core] { core.delegate().requestQuit(); },
          .refreshPermissions = [&core] { core.delegate().refreshPermissionStatus(); },
          .applicationDidBecomeActive = [&core] { core.delegate().applicationDidBecomeActive(); },
      };
      gui = std::make_unique<CompanionShell>(*guiLocalization, process->guiDefaults(), shellCore,
                                             CompanionShell::Options{.trayAvailable = true,
                                                                     .openURL = [](const std::string&) {},
                                                                     .windowAlerts = nullptr,
                                                                     .colorScheme = nullptr,
                                                                     .settingsPages = {},
                                                                     .systemLanguages = {}});
      presenter = std::make_shared<BothShells>(shell, gui->bridge());
    }
    process->start(presenter);
    process->applicationWillFinishLaunching();
    if (gui) gui->launched();
  }

  void TearDown() override {
    if (gui) gui->applicationWillTerminate();
    if (process) process->shutdown();
    settleGui();
    gui.reset();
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
    const AppState state = shell->latest();
    text += "session " + std::to_string(state.session.index()) + ", connection " +
            std::to_string(static_cast<int>(state.connection)) + ", rows";
    for (const BackgroundUploadWork& row : state.backgroundUploads) {
      text += " " + row.recordingID + ":" + std::to_string(static_cast<int>(row.phase)) + ":" +
              row.actionErrorCode.value_or("-");
    }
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
  bool withGui = false;
  // Outlives the process, whose streams it serves.
  std::optional<PrivatePipeWire> pipewire;
  std::optional<CompanionProcess> process;
  std::unique_ptr<AppLocalization> guiLocalization;
  std::unique_ptr<CompanionShell> gui;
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
// stop, and the recording is uploaded and finalized; its local backup is kept until the
// deployment confirms the source, and its record stays.
TEST_F(AppEndToEndTest, MicrophoneActivityIsRecordedUploadedAndFinalized) {
  pipewire.emplace();
  withGui = true;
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

  pipewire->playToneIntoDefaultSink(440, 60);
  pipewire->feedToneIntoSource(1'000, 60);
  const pid_t meeting = pipewire->startRecorder("Meeting App");
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<prompt::ConfirmStart>(s.recordingPrompt); },
                             30s))
      << "no start offered; " << diagnosis();
  ASSERT_TRUE(alerts->confirm(0, *process, 5s));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<session::Recording>(s.session); }, 30s))
      << diagnosis();

  // The tray menu and the dashboard a few seconds into the recording.
  const auto recordingStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(PrivatePipeWire::waitUntil(
      [&] {
        settleGui();
        return std::holds_alternative<session::Recording>(gui->state().session) &&
               std::chrono::steady_clock::now() >= recordingStart + 3s;
      },
      10s));
  const std::filesystem::path screenshots = LW_SCREENSHOT_DIR;
  std::filesystem::create_directories(screenshots);
  QMenu* menu = gui->statusMenu()->menu();
  gui->statusMenu()->menuNeedsUpdate();
  menu->adjustSize();
  const QImage menuImage = menu->grab().toImage();
  ASSERT_TRUE(menuImage.save(QString::fromStdString((screenshots / "e2e-status-menu-recording.png").string())));
  EXPECT_GT(colourCount(menuImage), 8);
  gui->presentMainWindow(false);
  settleGui();
  QWidget* window = gui->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  const QImage dashboard = window->grab().toImage();
  ASSERT_TRUE(dashboard.save(QString::fromStdString((screenshots / "e2e-dashboard-recording.png").string())));
  EXPECT_GT(colourCount(dashboard), 16);

  // A few seconds of both tracks; then the meeting ends.
  std::this_thread::sleep_until(recordingStart + 4s);
  pipewire->stopRecorder(meeting);
  const auto stopsAt = std::chrono::steady_clock::now() + std::chrono::seconds(seconds(preferences.stopDelay));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return std::holds_alternative<prompt::ConfirmStop>(s.recordingPrompt); },
                             std::chrono::seconds(seconds(preferences.stopDelay)) + 20s))
      << diagnosis();
  EXPECT_GE(std::chrono::steady_clock::now(), stopsAt - 3s) << "the stop was offered before its delay";
  ASSERT_TRUE(alerts->confirm(1, *process, 5s));
  ASSERT_TRUE(shell->waitFor([](const AppState& s) { return !std::holds_alternative<session::Recording>(s.session); }, 30s));

  // Uploaded part by part and finalized: shown as a retained backup, which goes once the
  // deployment confirms that it holds the source, leaving the row and its receipt.
  ASSERT_TRUE(shell->waitForAny(
      [](const AppState& s) {
        return s.backgroundUploads.size() == 1 &&
               s.backgroundUploads.front().phase == BackgroundUploadWork::Phase::backupRetained;
      },
      60s))
      << diagnosis();
  const auto keptOrRemoved = [](const AppState& s) {
    return s.backgroundUploads.size() == 1 &&
           (s.backgroundUploads.front().phase == BackgroundUploadWork::Phase::backupRetained ||
            s.backgroundUploads.front().phase == BackgroundUploadWork::Phase::backupRemoved);
  };
  EXPECT_TRUE(keptOrRemoved(shell->latest())) << diagnosis();
  std::size_t parts = 0;
  std::set<std::string> tracks;
  bool finalized = false;
  std::string finalizeDigest;
  for (const RecordedRequest& request : deployment.requests()) {
    if (request.method == "PUT" && request.path.find("/parts/") != std::string::npos) {
      ++parts;
      // ".../parts/<track>/<sequence>"
      const std::string afterParts = request.path.substr(request.path.find("/parts/") + 7);
      tracks.insert(afterParts.substr(0, afterParts.find('/')));
      EXPECT_GT(request.bodySize, 0U);
    }
    if (request.method == "POST" && request.path.ends_with("/finalize")) {
      finalized = true;
      finalizeDigest = nlohmann::json::parse(request.body).at("finalize_sha256").get<std::string>();
    }
  }
  EXPECT_GE(parts, 2U) << diagnosis();
  EXPECT_EQ(tracks.size(), 2U) << "the microphone and the system mix";
  EXPECT_TRUE(finalized);

  // The local record names the digest the deployment finalized.
  std::vector<nlohmann::json> sidecars;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path() / "data")) {
    if (entry.path().filename() != "retention-state.json") continue;
    std::ifstream file(entry.path());
    sidecars.push_back(nlohmann::json::parse(file));
  }
  ASSERT_EQ(sidecars.size(), 1U);
  const std::string retention = sidecars.front().at("retention").at("state").get<std::string>();
  EXPECT_TRUE(retention == "retained" || retention == "removed") << retention;
  EXPECT_EQ(sidecars.front().at("finalization").at("canonical_finalize_sha256").get<std::string>(), finalizeDigest);

  process->shutdown();
  EXPECT_FALSE(process->isRunning());
}

}  // namespace
}  // namespace lw::test
