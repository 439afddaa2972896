// The process's core on its own thread: composed there, started by the launch callback, reached
// through the hand-over socket, and shut down once in order, after which nothing runs. A second
// process on the same socket stops before it builds any service. A browser that stays open holds
// neither the sign-in nor the quit.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "platform/xdg/XdgDesktopIntegration.h"
#include "support/InMemoryKeychain.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

class NullSink final : public LogSink {
 public:
  bool isEnabled(LogLevel) const override { return false; }
  void write(LogLevel, std::string_view, std::string_view) override {}
};

// What reaches the handler, from whichever thread, and on which.
class ThreadRecordingHandler final : public AppEffectHandling {
 public:
  void handle(const AppEffect& effect, const ServiceEventSender&) override {
    std::lock_guard lock(mutex);
    effects.push_back(effect);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void shutdown() override {
    std::lock_guard lock(mutex);
    ++shutdowns;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AppEffect> effects;
  std::vector<std::thread::id> threads;
  int shutdowns = 0;
};

class CountingShell final : public CompanionShellPresenting {
 public:
  void applyState(const AppState& state) override {
    std::lock_guard lock(mutex);
    states.push_back(state);
  }
  void presentDashboard() override {}
  std::size_t count() {
    std::lock_guard lock(mutex);
    return states.size();
  }
  std::mutex mutex;
  std::vector<AppState> states;
};

class CountingLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override { ++terminations; }
  std::atomic<int> terminations = 0;
};

class CompanionProcessTest : public ::testing::Test {
 protected:
  CompanionProcessTest() {
    for (const char* folder : {"home", "config", "data", "runtime"}) std::filesystem::create_directories(temp.path() / folder);
    std::filesystem::permissions(temp.path() / "runtime", std::filesystem::perms::owner_all);
    variables = {{"HOME", (temp.path() / "home").string()},
                 {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                 {"XDG_DATA_HOME", (temp.path() / "data").string()},
                 {"XDG_RUNTIME_DIR", (temp.path() / "runtime").string()}};
  }

  CompanionProcessOptions options(std::shared_ptr<ThreadRecordingHandler> handler, int* factoryCalls) {
    CompanionProcessOptions o;
    o.testHost = true;
    o.localizationTables = LocalizationTables::load(LW_RESOURCES_DIR);
    o.environment = [this](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    };
    o.callbackSocket = callbackSocketPath(o.environment);
    o.logSink = std::make_shared<NullSink>();
    o.keychain = std::make_shared<test::InMemoryKeychain>();
    o.lifecycle = lifecycle;
    o.makeEffectHandler = [handler, factoryCalls](const ProcessServices&) {
      ++*factoryCalls;
      return EffectHandling{
          .handler = handler, .microphoneActivityMonitor = nullptr, .keepAlive = nullptr, .spoolPolicy = SpoolPolicy{},
          .leftoverAudioReader = nullptr,
          .partRemuxer = nullptr};
    };
    o.handleTerminationSignals = false;
    o.workerThreads = 1;
    o.blockingThreads = 1;
    return o;
  }

  test::TempDirectory temp;
  std::map<std::string, std::string> variables;
  std::shared_ptr<CountingLifecycle> lifecycle = std::make_shared<CountingLifecycle>();
};

TEST_F(CompanionProcessTest, StartsOnItsThreadAndShutsDownOnceInOrder) {
  auto handler = std::make_shared<ThreadRecordingHandler>();
  int factoryCalls = 0;
  CompanionProcess process(options(handler, &factoryCalls));
  auto shell = std::make_shared<CountingShell>();
  process.start(shell);
  EXPECT_TRUE(process.isRunning());
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_GE(shell->count(), 1u);

  process.applicationWillFinishLaunching();
  {
    std::unique_lock lock(handler->mutex);
    ASSERT_TRUE(handler->changed.wait_for(lock, 20s, [&] {
      for (const AppEffect& effect : handler->effects) {
        if (effect.is<effect::RestoreConnectionFor>()) return true;
      }
      return false;
    }));
    for (std::thread::id thread : handler->threads) EXPECT_NE(thread, std::this_thread::get_id());
  }

  // The running process takes a URL handed over by another.
  const std::optional<std::filesystem::path> socket = callbackSocketPath(
      [this](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
      });
  ASSERT_TRUE(socket);
  EXPECT_EQ(handOverCallbackURL(*socket, "lumenwarden-companion://pairing/callback?code=c&state=s"),
            CallbackHandoffResult::delivered);

  // A second process on the same socket stops before building any service.
  auto otherHandler = std::make_shared<ThreadRecordingHandler>();
  int otherFactoryCalls = 0;
  CompanionProcess second(options(otherHandler, &otherFactoryCalls));
  try {
    second.start(std::make_shared<CountingShell>());
    ADD_FAILURE() << "a second process started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
  }
  EXPECT_EQ(otherFactoryCalls, 0);
  EXPECT_FALSE(second.isRunning());

  process.shutdown();
  EXPECT_FALSE(process.isRunning());
  EXPECT_TRUE(process.applicationHasTerminated());
  {
    std::lock_guard lock(handler->mutex);
    EXPECT_EQ(handler->shutdowns, 1);
  }
  const std::size_t effects = handler->effects.size();
  const std::size_t states = shell->count();
  // Later calls change nothing and run nothing.
  process.shutdown();
  process.sendIntent(UserIntent{intent::RequestManualRecording{}});
  process.applicationDidBecomeActive();
  EXPECT_EQ(handler->shutdowns, 1);
  EXPECT_EQ(handler->effects.size(), effects);
  EXPECT_EQ(shell->count(), states);
  // The socket is gone with the process.
  EXPECT_EQ(handOverCallbackURL(*socket, "lumenwarden-companion://pairing/callback?code=c&state=s"),
            CallbackHandoffResult::noListener);
}

// Opens the browser on the core queue when the first effect arrives, as the sign-in does.
class BrowserOpeningHandler final : public AppEffectHandling {
 public:
  BrowserOpeningHandler(asio::any_io_executor coreQueue, std::shared_ptr<DefaultBrowserLaunching> browser)
      : coreQueue_(std::move(coreQueue)), browser_(std::move(browser)) {}
  void handle(const AppEffect&, const ServiceEventSender&) override {
    if (std::exchange(started_, true)) return;
    asio::co_spawn(coreQueue_, browser_->open("https://127.0.0.1:8443/desktop/authorize?session=p_1"),
                   [this](std::exception_ptr, bool accepted) {
                     std::lock_guard lock(mutex);
                     opened = accepted;
                     changed.notify_all();
                   });
  }
  void shutdown() override {}

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> opened;

 private:
  asio::any_io_executor coreQueue_;
  std::shared_ptr<DefaultBrowserLaunching> browser_;
  bool started_ = false;
};

// Sets the variables xdg-open reads for the life of a test, and puts them back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CompanionProcessTest, ABrowserLeftOpenHoldsNeitherTheSignInNorTheQuit) {
  // xdg-open without a desktop runs $BROWSER and waits for it: this one stays open 30 s.
  const std::filesystem::path browser = temp.path() / "browser";
  const std::filesystem::path browserPid = temp.path() / "browser.pid";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\necho $$ > '" << browserPid.string() << "'\nexec sleep 30\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(temp.path() / "system");
  ScopedEnvironment environment{{"BROWSER", browser.string()},
                                {"HOME", (temp.path() / "home").string()},
                                {"XDG_DATA_HOME", (temp.path() / "data").string()},
                                {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                                {"XDG_DATA_DIRS", (temp.path() / "system").string()},
                                {"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"XDG_CURRENT_DESKTOP", std::nullopt},
                                {"DESKTOP_SESSION", std::nullopt},
                                {"KDE_FULL_SESSION", std::nullopt}};

  std::shared_ptr<BrowserOpeningHandler> handler;
  int factoryCalls = 0;
  CompanionProcessOptions o = options(std::make_shared<ThreadRecordingHandler>(), &factoryCalls);
  o.makeEffectHandler = [&handler](const ProcessServices& services) {
    handler = std::make_shared<BrowserOpeningHandler>(
        services.coreQueue, std::make_shared<XdgDefaultBrowserLauncher>(std::chrono::milliseconds(500)));
    return EffectHandling{
        .handler = handler, .microphoneActivityMonitor = nullptr, .keepAlive = nullptr, .spoolPolicy = SpoolPolicy{},
        .leftoverAudioReader = nullptr,
        .partRemuxer = nullptr};
  };
  CompanionProcess process(std::move(o));
  process.start(std::make_shared<CountingShell>());
  process.applicationWillFinishLaunching();
  {
    std::unique_lock lock(handler->mutex);
    ASSERT_TRUE(handler->changed.wait_for(lock, 20s, [&] { return handler->opened.has_value(); }));
    // The sign-in goes on while the browser is open.
    EXPECT_EQ(handler->opened, true);
  }
  pid_t pid = 0;
  std::ifstream(browserPid) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0) << "the browser had already closed";

  process.shutdown();

  // The quit did not wait for the browser: it is still open.
  EXPECT_FALSE(process.isRunning());
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace lw
