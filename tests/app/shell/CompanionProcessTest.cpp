// The process's core on its own thread: composed there, started by the launch callback, reached
// through the hand-over socket, and shut down once in order, after which nothing runs. A second
// process on the same socket stops before it builds any service. A browser that stays open holds
// neither the sign-in nor the quit.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
#include "spool/EncryptedSpool.h"
#include "support/InMemoryKeychain.h"
#include "support/SpoolStoreFixture.h"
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
  void presentDashboard() override { ++dashboardPresentations; }
  std::atomic<int> dashboardPresentations = 0;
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

// A keychain whose calls wait until the test lets them go, as those to a locked keyring do while
// its unlock prompt is open.
class HeldKeychain final : public Keychain {
 public:
  void add(std::string_view, std::string_view, std::span<const std::uint8_t>) override { hold(); }
  std::optional<crypto::SecureBytes> copy(std::string_view, std::string_view) override {
    hold();
    return std::nullopt;
  }
  void update(std::string_view, std::string_view, std::span<const std::uint8_t>) override { hold(); }
  bool deleteItem(std::string_view, std::string_view) override {
    hold();
    return false;
  }

  bool awaitHolding(int calls) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return holding_ == calls; });
  }
  int holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // As a keychain does at the quit: the held calls are answered unavailable, and so are later ones.
  void abandonWaits() override {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || abandoned_; });
    --holding_;
    if (!released_) throw KeychainError(KeychainError::Code::unavailable);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  bool abandoned_ = false;
};

// Lets the held calls go however the test ends, so that the process can be shut down.
struct ReleaseAtTheEnd {
  HeldKeychain& keychain;
  ~ReleaseAtTheEnd() { keychain.release(); }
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
          .leftoverAudioReader = nullptr, .attachCoordinator = nullptr,
          .partRemuxer = nullptr};
    };
    o.handleTerminationSignals = false;
    o.workerThreads = 1;
    o.blockingThreads = 1;
    return o;
  }

  // Over the held keychain; the executors of the blocking pools are handed out as the process is
  // composed. Only the executors: what else the services hold is bound to the pools, which go first.
  CompanionProcessOptions heldKeychainOptions(std::shared_ptr<HeldKeychain> keychain, std::size_t blockingThreads,
                                              asio::any_io_executor& blocking, asio::any_io_executor& captureSpool) {
    CompanionProcessOptions o = options(std::make_shared<ThreadRecordingHandler>(), &heldFactoryCalls);
    o.blockingThreads = blockingThreads;
    o.keychain = std::move(keychain);
    auto makeHandler = o.makeEffectHandler;
    o.makeEffectHandler = [&blocking, &captureSpool, makeHandler](const ProcessServices& given) {
      blocking = given.blocking;
      captureSpool = given.captureSpool;
      return makeHandler(given);
    };
    return o;
  }

  test::TempDirectory temp;
  int heldFactoryCalls = 0;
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
  // Another launch without a URL brings the window forward, on the GUI's side.
  EXPECT_EQ(shell->dashboardPresentations, 0);
  EXPECT_EQ(handOverCallbackURL(*socket, kShowWindowRequest), CallbackHandoffResult::delivered);
  const auto shown = std::chrono::steady_clock::now() + 20s;
  while (shell->dashboardPresentations == 0 && std::chrono::steady_clock::now() < shown) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell->dashboardPresentations, 1);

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
        .leftoverAudioReader = nullptr, .attachCoordinator = nullptr,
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

// Keychain calls that wait for a prompt fill the blocking pool (part uploads of one recording and
// a protected-work refresh, say); a part commit of the recording being captured still finds a
// thread at once, on the pool the process keeps for capture's spool calls alone.
TEST_F(CompanionProcessTest, AKeyringThatHoldsEveryBlockingThreadHoldsUpNoCaptureCommit) {
  auto keychain = std::make_shared<HeldKeychain>();
  asio::any_io_executor blocking;
  asio::any_io_executor captureSpool;
  CompanionProcess process(heldKeychainOptions(keychain, 4, blocking, captureSpool));
  const ReleaseAtTheEnd releaseWhateverHappens{*keychain};
  process.start(std::make_shared<CountingShell>());
  ASSERT_TRUE(blocking && captureSpool);

  for (int call = 0; call < 4; ++call) {
    asio::post(blocking, [keychain] { (void)keychain->copy("com.lumenwarden.companion.test", "held"); });
  }
  ASSERT_TRUE(keychain->awaitHolding(4));

  // The recording being captured holds its key since it was made.
  SpoolLockRegistry locks;
  auto random = std::make_shared<SystemRandomness>();
  EncryptedSpool spool(temp.path() / "Recordings",
                       std::make_shared<SecretServiceRecordingKeyStore>(std::make_shared<test::InMemoryKeychain>(), random),
                       random, std::make_shared<FileSystemCapacity>(), std::make_shared<NoSpoolFault>(), SpoolPolicy{},
                       locks);
  const SpoolManifest manifest = test::openSpoolManifest("rec-captured-0001");
  spool.createRecording(manifest);
  const SpoolPrivatePartFile handle =
      spool.reservePart(manifest.clientRecordingID, SpoolTrack::microphone, 0, manifest.codec);
  std::ofstream(handle.destination, std::ios::binary) << std::string(700, 'a');

  std::promise<SpoolPart> committed;
  asio::post(captureSpool, [&] {
    try {
      committed.set_value(spool.commitPart(handle, 0, 30'000,
                                           SpoolPartTiming{SpoolPartTiming::Available{1, 0, 30'000'000'000ULL, 480'000}}));
    } catch (...) {
      committed.set_exception(std::current_exception());
    }
  });
  std::future<SpoolPart> commit = committed.get_future();
  ASSERT_EQ(commit.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(commit.get().sequence, 0);
  EXPECT_EQ(keychain->holding(), 4);

  keychain->release();
  process.shutdown();
}

// Keychain calls held by an unlock prompt nobody answers, on every blocking thread: the quit tells
// the keychain to stop waiting before it joins the pool, and so ends without the user.
TEST_F(CompanionProcessTest, AQuitDoesNotWaitForKeychainCallsHeldByAnUnlockPrompt) {
  auto keychain = std::make_shared<HeldKeychain>();
  asio::any_io_executor blocking;
  asio::any_io_executor captureSpool;
  CompanionProcess process(heldKeychainOptions(keychain, 2, blocking, captureSpool));
  const ReleaseAtTheEnd releaseWhateverHappens{*keychain};
  process.start(std::make_shared<CountingShell>());
  for (int call = 0; call < 3; ++call) {
    asio::post(blocking, [keychain] {
      try {
        (void)keychain->copy("com.lumenwarden.companion.test", "held");
      } catch (const KeychainError&) {
      }
    });
  }
  ASSERT_TRUE(keychain->awaitHolding(2));

  auto quit = std::async(std::launch::async, [&] { process.shutdown(); });
  if (quit.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the quit waited for the keyring";
    keychain->release();
  }
  quit.get();
  EXPECT_EQ(keychain->holding(), 0);
}

}  // namespace
}  // namespace lw
