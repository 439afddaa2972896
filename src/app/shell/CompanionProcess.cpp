#include "app/shell/CompanionProcess.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <utility>

#include "app/BackupDeletionPresenter.h"
#include "app/RecordingPromptPresenter.h"
#include "app/UserDefaultsOnboardingSchemaStore.h"
#include "app/UserDefaultsRecordingAutomationPreferencesStore.h"
#include "app/shell/AppStartup.h"
#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/FailureLoggingEffectHandler.h"
#include "core/JsonFileUserDefaults.h"
#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "core/async/Task.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "spool/SpoolPolicy.h"
#include "state/AppCoordinator.h"
#include "state/StateMachineInput.h"
#include "ui/AppLocalization.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace {

// Records that the coordinator has terminated before the application object is told to quit,
// so that the GUI sends nothing more.
class TerminationRecordingLifecycle final : public ApplicationLifecycleAdapting {
 public:
  TerminationRecordingLifecycle(std::shared_ptr<ApplicationLifecycleAdapting> inner,
                                std::shared_ptr<std::atomic<bool>> terminated, std::function<void()> goingAway)
      : inner_(std::move(inner)), terminated_(std::move(terminated)), goingAway_(std::move(goingAway)) {}
  void terminate() override {
    goingAway_();
    terminated_->store(true);
    if (inner_) inner_->terminate();
  }

 private:
  std::shared_ptr<ApplicationLifecycleAdapting> inner_;
  std::shared_ptr<std::atomic<bool>> terminated_;
  std::function<void()> goingAway_;
};

// The quit cancels the transfers and refuses new ones; what the workers still hold after this
// (a wait that did not hear the cancellation) is abandoned, as a crash would leave it: its
// outcome is read at the next launch.
constexpr std::chrono::seconds kWorkerJoinBound{3};

// Joins the pool, or stops it once the bound has passed; false when its work was abandoned.
bool joinWithin(WorkerPool& pool, std::chrono::seconds bound) {
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread joiner([&pool, &joined] {
    pool.join();
    joined.set_value();
  });
  const bool inTime = done.wait_for(bound) == std::future_status::ready;
  if (!inTime) pool.stop();
  joiner.join();
  return inTime;
}

// How long a stop asked for by a signal may take before the application ends anyway; service
// managers allow a stopping process 90 seconds by default.
constexpr Duration kSignalledStopBound = std::chrono::seconds(30);

// Quits as a user who confirms the quit does. True while the recording is still being stopped:
// the state machine ends the application itself once it is closed.
bool quitSafely(AppCoordinator& coordinator) {
  coordinator.send(StateMachineInput{UserIntent{intent::RequestQuit{}}});
  if (coordinator.applicationHasTerminated()) return false;
  if (coordinator.state().quit == QuitState::confirmationRequired) {
    coordinator.send(StateMachineInput{UserIntent{intent::ConfirmQuit{}}});
  }
  return !coordinator.applicationHasTerminated() && coordinator.state().quit == QuitState::safeStopping;
}

asio::awaitable<void> terminateAfter(std::shared_ptr<Sleeper> sleeper,
                                     std::shared_ptr<ApplicationLifecycleAdapting> lifecycle, Duration bound) {
  co_await sleeper->sleep(bound);
  lifecycle->terminate();
}

// The prompts' answers, sent on the core queue where the presenters live.
class CoordinatorIntentSink final : public UserIntentSink {
 public:
  CoordinatorIntentSink(std::weak_ptr<AppCoordinator> coordinator, std::shared_ptr<Keychain> keychain)
      : coordinator_(std::move(coordinator)), keychain_(std::move(keychain)) {}
  void send(const UserIntent& intent) override {
    if (userIntentNeedsTheKeyring(intent)) keychain_->permitUnlockPrompt();
    auto coordinator = coordinator_.lock();
    if (coordinator && !coordinator->applicationHasTerminated()) coordinator->send(StateMachineInput{intent});
  }
  bool applicationHasTerminated() const override {
    auto coordinator = coordinator_.lock();
    return !coordinator || coordinator->applicationHasTerminated();
  }

 private:
  std::weak_ptr<AppCoordinator> coordinator_;
  std::shared_ptr<Keychain> keychain_;
};

std::filesystem::path absoluteFolder(const char* value) {
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

std::optional<std::filesystem::path> userDefaultsFolder(const EnvironmentLookup& environment) {
  std::filesystem::path config = absoluteFolder(environment("XDG_CONFIG_HOME"));
  if (config.empty()) {
    std::filesystem::path home = absoluteFolder(environment("HOME"));
    if (home.empty()) return std::nullopt;
    config = home / ".config";
  }
  return config / std::string(kUserDefaultsFolderName);
}

void CoreQueuePoster::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (queue_ != nullptr) queue_->post(std::move(work));
}

void CoreQueuePoster::close() {
  std::lock_guard lock(mutex_);
  queue_ = nullptr;
}

CoreQueueUserDefaults::CoreQueueUserDefaults(std::shared_ptr<CoreQueuePoster> coreQueue,
                                             std::shared_ptr<WriteBehindUserDefaults> defaults)
    : coreQueue_(coreQueue), defaults_(std::move(defaults)) {}

std::optional<DefaultsValue> CoreQueueUserDefaults::object(std::string_view key) const {
  {
    std::lock_guard lock(mutex_);
    if (auto found = overlay_.find(key); found != overlay_.end()) return found->second;
  }
  return defaults_->object(key);
}

bool CoreQueueUserDefaults::isEmpty() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : overlay_) {
    if (value) return false;
  }
  return defaults_->isEmpty();
}

void CoreQueueUserDefaults::store(DefaultsChanges changes) {
  {
    std::lock_guard lock(mutex_);
    for (const DefaultsChange& change : changes.entries()) overlay_[change.key] = change.value;
  }
  coreQueue_->post(
      [defaults = defaults_, changes = std::move(changes)]() mutable { defaults->apply(std::move(changes)); });
}

CompanionProcess::CompanionProcess(CompanionProcessOptions options) : options_(std::move(options)) {
  if (!options_.keychain || !options_.makeEffectHandler || !options_.logSink) {
    throw std::invalid_argument("CompanionProcess: keychain, effect handler factory and log sink are required");
  }
  if (!options_.environment) options_.environment = [](const char* name) { return std::getenv(name); };
  workers_ = std::make_unique<WorkerPool>(options_.workerThreads);
  blocking_ = std::make_unique<BlockingPool>(options_.blockingThreads);
  captureSpool_ = std::make_unique<BlockingPool>(options_.captureSpoolThreads);
  capture_ = std::make_unique<WorkerPool>(1);
  // Named, so that a look at the threads tells capture's wake-ups from the pools'.
  asio::post(capture_->executor(), [] { ::pthread_setname_np(::pthread_self(), "lw-capture"); });
  std::optional<std::filesystem::path> defaultsFolder = userDefaultsFolder(options_.environment);
  if (!defaultsFolder) throw std::runtime_error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is absolute");
  defaults_ = std::make_shared<WriteBehindUserDefaults>(
      blocking_->executor(), std::make_shared<JsonFileUserDefaults>(*defaultsFolder, std::string(kUserDefaultsFileName),
                                                                    Logger(options_.logSink, "user-defaults")));
  guiDefaults_ = std::make_shared<CoreQueueUserDefaults>(poster_, defaults_);
}

CompanionProcess::~CompanionProcess() { shutdown(); }

void CompanionProcess::post(std::function<void()> work) { poster_->post(std::move(work)); }

bool userIntentNeedsTheKeyring(const UserIntent& intent) {
  // Retries, recordings the user starts or accepts, and connecting: each reads or stores a key or
  // the credential, and the user is there to answer the keyring's prompt.
  return intent.is<intent::RetryUpload>() || intent.is<intent::RetryFinalization>() ||
         intent.is<intent::RetryStop>() || intent.is<intent::RetryBackgroundUpload>() ||
         intent.is<intent::RetryBackgroundFinalization>() || intent.is<intent::UploadAllBackgroundRecordings>() ||
         intent.is<intent::RequestManualRecording>() || intent.is<intent::ConfirmRecording>() ||
         intent.is<intent::ConfirmAdHocRecording>() || intent.is<intent::AuthorizeAdHocRecording>() ||
         intent.is<intent::ConfirmMicrophoneStart>() || intent.is<intent::AuthorizeAssociatedRecording>() ||
         intent.is<intent::BeginPairing>() || intent.is<intent::RetryPairing>() ||
         intent.is<intent::ConnectOnboarding>() || intent.is<intent::SaveDeploymentAndBeginPairing>();
}

void CompanionProcess::sendIntent(const UserIntent& intent) {
  if (userIntentNeedsTheKeyring(intent)) options_.keychain->permitUnlockPrompt();
  post([this, intent] {
    if (coordinator_ && !coordinator_->applicationHasTerminated()) coordinator_->send(StateMachineInput{intent});
  });
}

void CompanionProcess::applicationWillFinishLaunching() {
  post([this] { delegate_->applicationWillFinishLaunching(); });
}

void CompanionProcess::applicationDidBecomeActive() {
  post([this] { delegate_->applicationDidBecomeActive(); });
}

void CompanionProcess::start(std::shared_ptr<CompanionShellPresenting> shell) {
  if (core_.joinable() || shutDown_) throw std::logic_error("CompanionProcess: started twice");
  std::promise<void> composed;
  std::future<void> done = composed.get_future();
  core_ = std::thread([this] { coreQueue_->run(); });
  coreQueue_->post([this, shell = std::move(shell), &composed]() mutable {
    try {
      compose(std::move(shell));
      composed.set_value();
    } catch (...) {
      composed.set_exception(std::current_exception());
    }
  });
  try {
    done.get();
  } catch (...) {
    stopAndRelease();
    shutDown_ = true;
    throw;
  }
}

void CompanionProcess::compose(std::shared_ptr<CompanionShellPresenting> shell) {
  const asio::any_io_executor main = coreQueue_->executor();
  auto diagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(options_.logSink);
  delegate_ = std::make_shared<CompanionAppDelegate>(main, diagnostics);

  // The one running instance listens before anything touches the spool or the keychain.
  if (options_.callbackSocket) {
    listener_ = CallbackURLListener::listen(main, *options_.callbackSocket, [this](std::string text) {
      if (text == kShowWindowRequest) {
        delegate_->showMainWindow();
      } else {
        delegate_->callbackRouter().routeHandedOverText(text);
      }
    });
  }

  auto clock = std::make_shared<SystemClock>();
  clock_ = clock;
  sleeper_ = std::make_shared<SystemSleeper>();
  microphoneStopSleeper_ = std::make_shared<SystemSleeper>();
  pairingAttemptSleeper_ = std::make_shared<SystemSleeper>();
  bootstrapSleeper_ = std::make_shared<SystemSleeper>();

  std::optional<std::filesystem::path> recordings =
      defaultSpoolRoot(options_.environment("XDG_DATA_HOME"), options_.environment("HOME"));
  if (!recordings) throw std::runtime_error("no data folder: neither XDG_DATA_HOME nor HOME is absolute");

  localization_ = std::make_unique<AppLocalization>(
      defaults_, systemPreferredLanguages(options_.environment), std::move(options_.localizationTables));

  auto random = std::make_shared<SystemRandomness>();
  ProcessServices services{
      .coreQueue = main,
      .workers = workers_->executor(),
      .blocking = blocking_->executor(),
      .capture = capture_->executor(),
      .blockingPool = blocking_.get(),
      .captureSpool = captureSpool_->executor(),
      .spoolLocks = spoolLocks_ = std::make_shared<SpoolLockRegistry>(),
      .callbackDiagnostics = diagnostics,
      .lifecycle = std::make_shared<TerminationRecordingLifecycle>(options_.lifecycle, terminated_,
                                                                   [this] { refuseHandOvers(); }),
      .keychain = options_.keychain,
      .defaults = defaults_,
      .clock = clock_,
      .sleeper = sleeper_,
      .random = random,
      .logSink = options_.logSink,
      .recordingsFolder = *recordings,
      .environment = options_.environment,
      .localization = localization_.get(),
  };

  // Installation defaults only for the installed application, never for a test run.
  std::optional<InstallationDefaults> installationDefaults;
  if (!options_.testHost) installationDefaults = InstallationDefaults{defaults_};

  effects_ = options_.makeEffectHandler(services);
  if (!effects_.handler) throw std::runtime_error("the effect handler factory made no handler");

  auto preferences = std::make_shared<UserDefaultsRecordingAutomationPreferencesStore>(defaults_);
  auto onboarding = std::make_shared<UserDefaultsOnboardingSchemaStore>(defaults_);
  AppCoordinatorServices coordinatorServices;
  coordinatorServices.mainExecutor = main;
  coordinatorServices.effectHandler =
      options_.logSink ? std::make_shared<FailureLoggingEffectHandler>(effects_.handler, options_.logSink)
                       : effects_.handler;
  coordinatorServices.recordingAutomationPreferencesStore = preferences;
  coordinatorServices.installationDefaults = installationDefaults;
  coordinatorServices.onboardingSchemaStore = onboarding;
  coordinatorServices.microphoneStopSleeper = microphoneStopSleeper_.get();
  coordinatorServices.pairingAttemptSleeper = pairingAttemptSleeper_.get();
  coordinatorServices.bootstrapSleeper = bootstrapSleeper_.get();
  coordinatorServices.microphoneActivityMonitor = effects_.microphoneActivityMonitor;
  coordinatorServices.clock = clock_.get();
  coordinatorServices.newUuid = [random] { return random->uuid(); };
  coordinatorServices.transitions = options_.logSink ? withPairingDeadlineLogging(pureAppTransitions(), options_.logSink)
                                                    : pureAppTransitions();
  coordinator_ = AppCoordinator::make(initialAppState(installationDefaults, *preferences, *onboarding),
                                      std::move(coordinatorServices));
  if (effects_.attachCoordinator) effects_.attachCoordinator(coordinator_);

  auto launchSpool = makeLaunchRecoverySpool(*recordings, options_.keychain, random, effects_.spoolPolicy,
                                             *services.spoolLocks, options_.logSink, effects_.partRemuxer);
  auto recovery = makeLaunchRecovery(main, blocking_->executor(), std::move(launchSpool), clock_,
                                     effects_.leftoverAudioReader, options_.logSink,
                                     KeychainAvailability::make(main, options_.keychain));
  std::function<void()> startup = [main, recovery, coordinator = coordinator_] { runStartup(main, recovery, coordinator); };

  std::shared_ptr<RecordingPromptPresenter> recordingPrompts;
  std::shared_ptr<BackupDeletionPresenter> backupPrompts;
  if (options_.promptAlerts) {
    auto sink = std::make_shared<CoordinatorIntentSink>(coordinator_, options_.keychain);
    recordingPrompts =
        RecordingPromptPresenter::make(main, sink, *localization_, options_.promptAlerts, *clock_, *sleeper_);
    backupPrompts = BackupDeletionPresenter::make(sink, *localization_, options_.promptAlerts);
  }
  auto observation = std::make_shared<AppLocalization::Observation>(
      localization_->observeChanges([delegate = std::weak_ptr(delegate_)] {
        if (auto strong = delegate.lock()) strong->applyLocalization();
      }));
  localizationObservation_ = observation;

  delegate_->configure(CompanionAppDelegate::Configuration{
      .coordinator = coordinator_,
      .startup = std::move(startup),
      .shell = std::move(shell),
      .recordingPromptPresenter = std::move(recordingPrompts),
      .backupDeletionPresenter = std::move(backupPrompts),
      .userIntentSent =
          [keychain = options_.keychain](const UserIntent& intent) {
            if (userIntentNeedsTheKeyring(intent)) keychain->permitUnlockPrompt();
          },
  });
  delegate_->callbackRouter().routeOpenedURLs(options_.openedURLs);

  // Ended from outside (a logout, a service manager's stop): the application quits as the user's
  // confirmed quit does, so a recording in progress is stopped and its manifest closed before the
  // teardown. A second signal, or a stop that outlasts the bound, ends it at once.
  if (!options_.handleTerminationSignals) return;
  auto signals = std::make_shared<asio::signal_set>(main, SIGTERM, SIGINT);
  signals->async_wait([signals = std::weak_ptr(signals), lifecycle = services.lifecycle,
                       coordinator = std::weak_ptr(coordinator_), sleeper = sleeper_,
                       main](const std::error_code& error, int) {
    if (error) return;
    const auto strong = coordinator.lock();
    if (!strong || strong->applicationHasTerminated() || !quitSafely(*strong)) {
      lifecycle->terminate();
      return;
    }
    if (const auto again = signals.lock()) {
      again->async_wait([lifecycle](const std::error_code& error, int) {
        if (!error) lifecycle->terminate();
      });
    }
    spawnTask(main, terminateAfter(sleeper, lifecycle, kSignalledStopBound));
  });
  signals_ = signals;
}

void CompanionProcess::refuseHandOvers() {
  if (listener_) listener_->refuseHandOvers();
}

void CompanionProcess::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (!core_.joinable()) return;
  std::promise<void> terminated;
  std::future<void> done = terminated.get_future();
  coreQueue_->post([this, &terminated] {
    if (delegate_) delegate_->applicationWillTerminate();
    terminated_->store(true);
    refuseHandOvers();
    if (signals_) std::static_pointer_cast<asio::signal_set>(signals_)->cancel();
    terminated.set_value();
  });
  done.wait();
  stopAndRelease();
}

void CompanionProcess::stopAndRelease() {
  // A keychain call may wait a minute for the user to answer an unlock prompt, and a seal of the
  // parts that waited for a key takes as long as there are parts; the pools and the spool's key
  // worker are joined below. What waits for a key stays marked for the next launch.
  options_.keychain->abandonWaits();
  if (spoolLocks_) spoolLocks_->quit();
  poster_->close();
  coreQueue_->stop();
  if (core_.joinable()) core_.join();
  // The pools finish what they hold (queued defaults writes among it); their completions stay
  // queued on the stopped core queue.
  capture_->join();
  const bool workersAbandoned = !joinWithin(*workers_, kWorkerJoinBound);
  blocking_->join();
  captureSpool_->join();
  // The socket stays until here: a second instance waits for this one to be gone.
  if (listener_) listener_->stop();
  // Core objects go while their executors' contexts still exist.
  localizationObservation_.reset();
  signals_.reset();
  listener_.reset();
  delegate_.reset();
  coordinator_.reset();
  effects_ = EffectHandling{};
  localization_.reset();
  guiDefaults_.reset();
  defaults_.reset();
  // What the workers abandoned goes while the core queue its tasks would resume on still exists.
  if (workersAbandoned) workers_.reset();
  // What the core queue still holds (suspended tasks among it) goes with it. The joined pools'
  // objects stay until the process object goes: what the GUI still holds may be bound to them.
  coreQueue_.reset();
}

}  // namespace lw
