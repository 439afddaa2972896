#pragma once

// The process's core: the core queue on a thread of its own, with the coordinator, the effect
// handler and the delegate's core-queue side on it, and every object they share made here once:
// the pools, the clock and sleepers, the spool lock registry, the pairing-callback diagnostics,
// the user defaults and the keychain. The GUI reaches it only through post() and sendIntent().
//
// Lifetimes: the core queue outlives every pool, actor and clock; the coordinator's clock and
// sleepers outlive the coordinator. shutdown() runs: coordinator terminate (its effect handler's
// shutdown hook included: it cancels the transfers and refuses new ones) → the keychain's waits for
// an unlock abandoned (Keychain::abandonWaits) → core queue stopped and
// its thread joined → pools joined (the workers for a few seconds at most: what still waits there
// then is abandoned, as a crash would leave it) → the main queue's pending handlers destroyed →
// the pools' objects. From the quit on, a second instance's hand-over is closed unread, so that it
// waits for this one to be gone.

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/MicrophoneActivityMonitoring.h"
#include "connection/PairingCallbackDiagnostics.h"
#include "core/Keychain.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "core/async/BlockingPool.h"
#include "core/async/Clock.h"
#include "core/async/CoreQueue.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "platform/xdg/XdgFiles.h"
#include "spool/InterruptedRecordingClose.h"
#include "spool/SpoolLockRegistry.h"
#include "spool/SpoolPolicy.h"
#include "spool/SpoolProviders.h"
#include "state/AppEffectHandling.h"
#include "state/ShellEffectHandler.h"
#include "state/UserIntent.h"
#include "ui/Alerts.h"
#include "ui/LocalizationTables.h"
#include "ui/UserIntentSink.h"

namespace lw {

class SpoolPartRemuxing;

class AppCoordinator;
class AppLocalization;
class CallbackURLListener;
class CompanionAppDelegate;
class CompanionShellPresenting;

// What the entry point makes once and hands to whoever builds the effect handler.
struct ProcessServices {
  asio::any_io_executor coreQueue;
  asio::any_io_executor workers;
  asio::any_io_executor blocking;
  // Capture's own thread: its drain timer and the pipelines and encoders behind it.
  asio::any_io_executor capture;
  BlockingPool* blockingPool = nullptr;
  // Capture's spool calls only (reservations, commits, its close): no keychain, network or other
  // blocking call ever holds one of its threads.
  asio::any_io_executor captureSpool;
  std::shared_ptr<SpoolLockRegistry> spoolLocks;
  std::shared_ptr<SystemPairingCallbackDiagnostics> callbackDiagnostics;
  std::shared_ptr<ApplicationLifecycleAdapting> lifecycle;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<WriteBehindUserDefaults> defaults;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Sleeper> sleeper;
  std::shared_ptr<SpoolRandomness> random;
  std::shared_ptr<LogSink> logSink;
  std::filesystem::path recordingsFolder;
  EnvironmentLookup environment;
  // The core queue's localization (notification texts).
  const AppLocalization* localization = nullptr;
};

// The effect handler and what it needs kept until after shutdown.
struct EffectHandling {
  std::shared_ptr<AppEffectHandling> handler;
  // Null where the platform offers no microphone activity.
  std::shared_ptr<MicrophoneActivityMonitoring> microphoneActivityMonitor;
  std::shared_ptr<void> keepAlive;
  // The policy of the services' spool, which the launch recovery's spool shares.
  SpoolPolicy spoolPolicy;
  // What the launch decodes of a part a crash cut short; null leaves crash-interrupted recordings
  // open.
  std::shared_ptr<SpoolLeftoverAudioReading> leftoverAudioReader;
  // Told the coordinator once it is made, for services that send it intents of their own (a
  // transfer's retry falling due); may be empty.
  std::function<void(std::weak_ptr<AppCoordinator>)> attachCoordinator;
  // What makes a part file the file the spool seals (see EncryptedSpool); shared with the
  // services' spool.
  std::shared_ptr<SpoolPartRemuxing> partRemuxer;
};

// Called once, on the core queue.
using EffectHandlerFactory = std::function<EffectHandling(const ProcessServices&)>;

struct CompanionProcessOptions {
  // A test run of the application: it keeps no installation defaults.
  bool testHost = false;
  // The string tables, read once by the entry point; the GUI holds a copy of its own.
  LocalizationTables localizationTables;
  EnvironmentLookup environment;
  // URLs the application was started with; routed as callbacks once it is configured.
  std::vector<std::string> openedURLs;
  // Where a second instance hands its callback URL over; none leaves the hand-over out.
  std::optional<std::filesystem::path> callbackSocket;
  std::shared_ptr<LogSink> logSink;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<ApplicationLifecycleAdapting> lifecycle;
  EffectHandlerFactory makeEffectHandler;
  // Alerts of the recording and backup-deletion prompts; called from the core queue.
  std::shared_ptr<AlertPresenting> promptAlerts;
  // SIGTERM and SIGINT end the application as its quit does.
  bool handleTerminationSignals = true;
  std::size_t workerThreads = 2;
  std::size_t blockingThreads = 4;
  // One per track of the one recording captured at a time.
  std::size_t captureSpoolThreads = 2;
};

// Posts to the core queue from any thread until it is closed; later posts are dropped.
class CoreQueuePoster {
 public:
  explicit CoreQueuePoster(CoreQueue& queue) : queue_(&queue) {}
  void post(std::function<void()> work);
  void close();

 private:
  std::mutex mutex_;
  CoreQueue* queue_;
};

// The user defaults as the GUI thread uses them: reads see the GUI's own changes at once, and
// each change is handed to the core queue's defaults, the file's one writer.
class CoreQueueUserDefaults final : public UserDefaults {
 public:
  CoreQueueUserDefaults(std::shared_ptr<CoreQueuePoster> coreQueue, std::shared_ptr<WriteBehindUserDefaults> defaults);
  std::optional<DefaultsValue> object(std::string_view key) const override;
  bool isEmpty() const override;

 protected:
  void store(DefaultsChanges changes) override;

 private:
  std::shared_ptr<CoreQueuePoster> coreQueue_;
  std::shared_ptr<WriteBehindUserDefaults> defaults_;
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<DefaultsValue>, std::less<>> overlay_;
};

class CompanionProcess {
 public:
  explicit CompanionProcess(CompanionProcessOptions options);
  // Shuts down when that has not happened yet.
  ~CompanionProcess();
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // Starts the core queue's thread and composes everything on it; returns once that is done.
  // Rethrows what composing threw (another instance already listening among them), after the
  // thread has stopped. The shell is given every published state, the current one first.
  void start(std::shared_ptr<CompanionShellPresenting> shell);

  // Thread-safe; nothing runs once the core queue has stopped.
  void post(std::function<void()> work);
  // A user intent for the coordinator, from any thread; dropped once it has terminated.
  void sendIntent(const UserIntent& intent);
  // Whether the coordinator has terminated; from any thread.
  bool applicationHasTerminated() const { return terminated_->load(); }

  // Launching begins: the start-up is scheduled.
  void applicationWillFinishLaunching();
  void applicationDidBecomeActive();

  // Runs the delegate's termination on the core queue and waits for it, then stops and releases
  // everything in the order above. Idempotent; from the thread that called start().
  void shutdown();

  // Core-queue side, for the GUI's posts and for tests.
  CompanionAppDelegate& delegate() const { return *delegate_; }
  const std::shared_ptr<AppCoordinator>& coordinator() const { return coordinator_; }
  // The GUI's user defaults.
  const std::shared_ptr<UserDefaults>& guiDefaults() const { return guiDefaults_; }
  const std::shared_ptr<WriteBehindUserDefaults>& defaults() const { return defaults_; }
  // The core queue's copy of the localization (the prompts' texts).
  AppLocalization& localization() const { return *localization_; }
  bool isRunning() const { return core_.joinable(); }

 private:
  void compose(std::shared_ptr<CompanionShellPresenting> shell);
  void stopAndRelease();
  // Core queue: the instance is going away, and a second launch waits for it to be gone.
  void refuseHandOvers();

  CompanionProcessOptions options_;
  // Declared first: destroyed last.
  std::unique_ptr<CoreQueue> coreQueue_ = std::make_unique<CoreQueue>();
  std::shared_ptr<CoreQueuePoster> poster_ = std::make_shared<CoreQueuePoster>(*coreQueue_);
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> captureSpool_;
  // One thread, so that a drain tick wakes only it and hands its packets on without a hop.
  std::unique_ptr<WorkerPool> capture_;
  std::thread core_;
  std::shared_ptr<std::atomic<bool>> terminated_ = std::make_shared<std::atomic<bool>>(false);
  bool shutDown_ = false;

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  std::shared_ptr<Sleeper> microphoneStopSleeper_;
  std::shared_ptr<Sleeper> pairingAttemptSleeper_;
  std::shared_ptr<Sleeper> bootstrapSleeper_;
  std::shared_ptr<WriteBehindUserDefaults> defaults_;
  std::shared_ptr<UserDefaults> guiDefaults_;
  std::unique_ptr<AppLocalization> localization_;
  // The spools' shared state: told when the process quits, so that no long spool work holds the join.
  std::shared_ptr<SpoolLockRegistry> spoolLocks_;
  std::shared_ptr<void> localizationObservation_;
  std::shared_ptr<CallbackURLListener> listener_;
  std::shared_ptr<void> signals_;
  EffectHandling effects_;
  std::shared_ptr<CompanionAppDelegate> delegate_;
  std::shared_ptr<AppCoordinator> coordinator_;
};

// "$XDG_CONFIG_HOME/com.lumenwarden.companion", else "~/.config/com.lumenwarden.companion";
// nothing when neither gives an absolute path.
std::optional<std::filesystem::path> userDefaultsFolder(const EnvironmentLookup& environment);
inline constexpr std::string_view kUserDefaultsFileName = "defaults.json";

}  // namespace lw

namespace lw {

// Whether the user's intent asks for work that needs the keyring: after the user declined its unlock
// prompt, such an intent lets the keychain ask again (Keychain::permitUnlockPrompt).
bool userIntentNeedsTheKeyring(const UserIntent& intent);

// The GUI's intents, handed to the process's core queue.
class ProcessIntentSink final : public UserIntentSink {
 public:
  explicit ProcessIntentSink(CompanionProcess& process) : process_(process) {}
  void send(const UserIntent& intent) override { process_.sendIntent(intent); }
  bool applicationHasTerminated() const override { return process_.applicationHasTerminated(); }

 private:
  CompanionProcess& process_;
};

}  // namespace lw
