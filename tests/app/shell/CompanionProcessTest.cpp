// The process's core on its own thread: composed there, started by the launch callback, reached
// through the hand-over socket, and shut down once in order, after which nothing runs. A second
// process on the same socket stops before it builds any service.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "platform/xdg/CallbackURLHandoff.h"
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
          .leftoverAudioReader = nullptr};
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

}  // namespace
}  // namespace lw
