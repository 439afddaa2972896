// The application's process for tests that kill it: the core over the production composition
// root, as the entry point builds it, without the Qt shell. Only what a test cannot drive
// otherwise is stood in for: the transports trust the test's certificate authority (the PEM file
// named by LW_TEST_CA_FILE), the browser opens nothing, the callback scheme counts as
// registered, and every recording prompt is confirmed at once as the user's click would. SIGTERM
// and SIGINT end it through the application's own teardown, as the desktop's logout does.
//
// Standard input takes the user's actions, one a line: "deployment <url>", "pair", "stop" (the
// menu's Stop) and "quit" (the menu's Quit, confirmed). Standard
// output tells each change of the published state as a line "state connection=<n> session=<n>
// uploads=<n> settled=<0|1> deployment=<0|1>" (settled: the launch's bootstrap is done); the log
// goes to standard error.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "app/shell/ProductionEffectHandler.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "support/PairingDesktopFakes.h"
#include "ui/Alerts.h"
#include "ui/AppLocalization.h"

namespace {

using namespace lw;

// The end of the process: the application asks for it on quit, SIGTERM asks for it through the
// same road.
class EndingLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  void waitForEnd() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

class ConfirmingAlerts final : public AlertPresenting {
 public:
  class Handle final : public AlertHandle {
   public:
    void setTexts(const AlertTexts&) override {}
    void setConfirmTitle(const std::string&) override {}
    void close() override {}
  };
  explicit ConfirmingAlerts(CompanionProcess*& process) : process_(process) {}
  std::unique_ptr<AlertHandle> show(const AlertTexts&, std::function<void(bool)> answered) override {
    // Shown on the core queue: the answer comes after, as a click does.
    process_->post([answered = std::move(answered)] { answered(true); });
    return std::make_unique<Handle>();
  }

 private:
  CompanionProcess*& process_;
};

// The browser: says what it was asked to open, so the test hands the callback over only once the
// sign-in is waiting for it.
class PrintingLauncher final : public DefaultBrowserLaunching {
 public:
  asio::awaitable<bool> open(std::string) override {
    std::printf("browser opened\n");
    std::fflush(stdout);
    co_return true;
  }
};

class PrintingShell final : public CompanionShellPresenting {
 public:
  void applyState(const AppState& state) override {
    std::ostringstream line;
    const bool settled = !state.bootstrapOperation && state.onboarding != OnboardingState::checking;
    line << "state connection=" << static_cast<int>(state.connection) << " session=" << state.session.index()
         << " uploads=" << state.backgroundUploads.size() << " settled=" << settled
         << " deployment=" << state.deploymentURL.has_value();
    std::lock_guard lock(mutex_);
    if (line.str() == last_) return;
    last_ = line.str();
    std::printf("%s\n", last_.c_str());
    std::fflush(stdout);
  }
  void presentDashboard() override {}

 private:
  std::mutex mutex_;
  std::string last_;
};

std::string readFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  const char* authorityFile = std::getenv("LW_TEST_CA_FILE");
  const char* resources = std::getenv("LW_TEST_RESOURCES");
  if (authorityFile == nullptr || resources == nullptr) {
    std::fprintf(stderr, "LW_TEST_CA_FILE and LW_TEST_RESOURCES name the test's authority and string tables\n");
    return 2;
  }
  const std::string authority = readFile(authorityFile);
  const EnvironmentLookup environment = [](const char* name) -> const char* { return std::getenv(name); };
  const std::filesystem::path desktopEntry =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications" / "com.lumenwarden.companion.desktop";

  auto lifecycle = std::make_shared<EndingLifecycle>();
  CompanionProcess* running = nullptr;
  CompanionProcessOptions options;
  options.testHost = true;
  options.localizationTables = LocalizationTables::load(resources);
  options.environment = environment;
  options.callbackSocket = callbackSocketPath(environment);
  options.logSink = std::make_shared<StderrLogSink>(LogLevel::debug);
  options.keychain = std::make_shared<SecretServiceKeychain>();
  options.lifecycle = lifecycle;
  options.promptAlerts = std::make_shared<ConfirmingAlerts>(running);
  options.handleTerminationSignals = true;
  options.makeEffectHandler = [&](const ProcessServices& services) {
    ProductionEnvironment env = productionEnvironment(services);
    env.pairingTransport = std::make_shared<CurlHttpTransport>(authority);
    env.recordingsTransport = std::make_shared<CurlHttpTransport>(authority);
    env.claimsTransport = std::make_shared<CurlHttpTransport>(authority);
    env.browser = std::make_shared<PrintingLauncher>();
    env.callbackSchemeRegistry = std::make_shared<test::RegisteredScheme>(desktopEntry);
    env.applicationDesktopEntry = desktopEntry;
    return composeProductionEffectHandling(std::move(env), services);
  };
  CompanionProcess process(std::move(options));
  running = &process;
  process.start(std::make_shared<PrintingShell>());
  process.applicationWillFinishLaunching();

  // The user's actions, until the input closes or the application ends.
  std::atomic<bool> ending{false};
  std::thread actions([&process, &ending] {
    std::string pending;
    while (!ending) {
      pollfd input{0, POLLIN, 0};
      if (::poll(&input, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line.rfind("deployment ", 0) == 0) {
          process.sendIntent(UserIntent{intent::SaveDeployment{line.substr(11)}});
        } else if (line == "pair") {
          process.sendIntent(UserIntent{intent::BeginPairing{}});
        } else if (line == "stop") {
          process.sendIntent(UserIntent{intent::StopRecording{}});
        } else if (line == "quit") {
          // The menu's Quit, confirmed: "Stop and save".
          process.sendIntent(UserIntent{intent::RequestQuit{}});
          process.sendIntent(UserIntent{intent::ConfirmQuit{}});
        }
      }
    }
  });

  lifecycle->waitForEnd();
  ending = true;
  actions.join();
  process.shutdown();
  std::fprintf(stderr, "companion test host: shut down\n");
  return 0;
}
