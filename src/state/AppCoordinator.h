#pragma once

// The one place where the application state changes. Every user intent and every service event
// enters through send(), which runs the matching transition, publishes the new state when it
// differs from the old one, stores the few values that outlive the process, keeps microphone
// monitoring in step with the state and carries out the effects in order: the deadlines and
// termination itself, everything else through the effect handler.
//
// Everything runs on the core queue: send() must not be called from another thread, nor from
// inside a state observer; debug and sanitizer builds abort when it is. Handlers,
// deadlines and monitoring report through new core-queue handlers, never from inside a pass of
// send(), so one pass never sees the answer to its own effects.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "capture/MicrophoneActivityMonitoring.h"
#include "core/SequenceChecker.h"
#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "state/AppEffectHandling.h"
#include "state/AppState.h"
#include "state/InstallationDefaults.h"
#include "state/OnboardingSchemaStoring.h"
#include "state/RecordingAutomationPreferencesStoring.h"
#include "state/StateMachineInput.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"

namespace lw {

// The transition functions the coordinator runs: pureAppTransitions() in the application.
struct AppTransitionFunctions {
  std::function<TransitionResult(const AppState&, const UserIntent&, const TransitionContext&)>
      onUserIntent;
  std::function<TransitionResult(const AppState&, const ServiceEvent&, const TransitionContext&)>
      onServiceEvent;
};

// transitionOnUserIntent and transitionOnServiceEvent.
AppTransitionFunctions pureAppTransitions();

// What the coordinator works with. Pointers and references must outlive the coordinator's tasks.
struct AppCoordinatorServices {
  // The core queue; every task of the coordinator runs there.
  asio::any_io_executor mainExecutor;
  std::shared_ptr<AppEffectHandling> effectHandler;
  // The stores and the installation defaults sit on WriteBehindUserDefaults in the application:
  // side work changes memory and hands the write to the blocking pool, never waiting for the disk.
  std::shared_ptr<RecordingAutomationPreferencesStoring> recordingAutomationPreferencesStore;
  // Absent unless the application runs as the installed application.
  std::optional<InstallationDefaults> installationDefaults;
  std::shared_ptr<OnboardingSchemaStoring> onboardingSchemaStore;
  // One per deadline kind; each deadline waits on its own.
  Sleeper* microphoneStopSleeper = nullptr;
  Sleeper* pairingAttemptSleeper = nullptr;
  Sleeper* bootstrapSleeper = nullptr;
  // Null when the platform has no monitor.
  std::shared_ptr<MicrophoneActivityMonitoring> microphoneActivityMonitor;
  // The clock readings and fresh ids the transitions are given; the ids come from the process's
  // one RandomSource, which whoever composes the process hands in.
  const Clock* clock = nullptr;
  std::function<Uuid()> newUuid;
  AppTransitionFunctions transitions;
};

class AppCoordinator final : public std::enable_shared_from_this<AppCoordinator> {
 public:
  using StateObserver = std::function<void(const AppState&)>;

  // Removes its observer when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class AppCoordinator;
    Subscription(std::weak_ptr<AppCoordinator> coordinator, std::uint64_t id)
        : coordinator_(std::move(coordinator)), id_(id) {}
    void reset();

    std::weak_ptr<AppCoordinator> coordinator_;
    std::uint64_t id_ = 0;
  };

  // Ends with one reconciliation of microphone monitoring, which starts it at once if the
  // start-up state asks for it.
  static std::shared_ptr<AppCoordinator> make(AppState startupState,
                                              AppCoordinatorServices services);

  AppCoordinator(const AppCoordinator&) = delete;
  AppCoordinator& operator=(const AppCoordinator&) = delete;

  const AppState& state() const { return state_; }
  // The observer is told the current state at once, then every state that send() assigns and
  // that differs from the one before. It receives the new state before state() returns it, and
  // must not call send() itself.
  [[nodiscard]] Subscription subscribe(StateObserver observer);

  // Processes this one input to the end before it returns.
  void send(const StateMachineInput& input);
  // The start-up bootstrap; does nothing after terminate().
  void start();
  // The one-time shutdown: cancels the deadlines, stops monitoring and runs the effect
  // handler's shutdown hook. Later calls do nothing; send() still works when called directly,
  // but no callback, deadline or observation delivers anything more.
  void terminate();

  bool applicationHasTerminated() const { return applicationHasTerminated_; }
  AppEffectHandling& effectHandler() const { return *effectHandler_; }
  // The callback handed to effect handlers: each event is sent from a new core-queue handler,
  // and dropped when the coordinator is gone or has terminated.
  const ServiceEventSender& sendCallback() const { return sendCallback_; }

 private:
  enum class DeadlineKind { microphoneStop, pairing, bootstrap };

  // One deadline kind: idle (no task, no operation) or pending (both). The generation makes a
  // late task harmless; it grows on every schedule and cancel, and wraps.
  struct Deadline {
    std::optional<TaskHandle> task;
    std::optional<Uuid> operation;
    std::uint64_t generation = 0;
    Sleeper* sleeper = nullptr;
  };

  // Ends when the task that holds the other end has ended: how a new monitoring task waits for
  // the monitor's last stop.
  using TaskCompletion = AsyncStream<std::monostate>;

  AppCoordinator(AppState startupState, AppCoordinatorServices services);

  void publish(const AppState& next);
  void runSideWork(const AppState& old);
  void carryOut(const AppEffect& effect);

  Deadline& deadline(DeadlineKind kind);
  void scheduleDeadline(DeadlineKind kind, Uuid operation, Duration duration);
  void cancelScheduledTask(DeadlineKind kind);
  void cancelScheduledTaskFor(DeadlineKind kind, const Uuid& operation);
  void deliverDeadline(const Uuid& operation, std::uint64_t generation, DeadlineKind kind);

  bool shouldMonitorMicrophoneActivity() const;
  void reconcileMicrophoneActivityMonitoring();
  void stopMicrophoneActivityMonitoring();

  static asio::awaitable<void> runDeadline(std::weak_ptr<AppCoordinator> coordinator,
                                           Uuid operation, std::uint64_t generation,
                                           DeadlineKind kind, Sleeper* sleeper,
                                           Duration duration);
  static asio::awaitable<void> monitorMicrophoneActivity(
      std::weak_ptr<AppCoordinator> coordinator, std::uint64_t generation,
      std::optional<TaskCompletion> previousShutdown,
      std::shared_ptr<MicrophoneActivityMonitoring> monitor);
  // Hands the end of one stop to both the monitoring task and the next stop.
  static asio::awaitable<void> awaitShutdown(TaskCompletion shutdown, TaskCompletion::Continuation taskDone,
                                             TaskCompletion::Continuation nextStopDone);
  static asio::awaitable<void> stopMonitor(std::optional<TaskCompletion> previousShutdown,
                                           std::shared_ptr<MicrophoneActivityMonitoring> monitor,
                                           TaskCompletion::Continuation done);

  AppState state_;
  const asio::any_io_executor mainExecutor_;
  const std::shared_ptr<AppEffectHandling> effectHandler_;
  const std::shared_ptr<RecordingAutomationPreferencesStoring> preferencesStore_;
  const std::optional<InstallationDefaults> installationDefaults_;
  const std::shared_ptr<OnboardingSchemaStoring> onboardingSchemaStore_;
  const std::shared_ptr<MicrophoneActivityMonitoring> microphoneActivityMonitor_;
  const Clock& clock_;
  const std::function<Uuid()> newUuid_;
  const AppTransitionFunctions transitions_;
  ServiceEventSender sendCallback_;

  Deadline microphoneStop_;
  Deadline pairingDeadline_;
  Deadline bootstrapDeadline_;

  std::optional<TaskHandle> microphoneActivityTask_;
  // The completion of the last stop of the monitor, until a new monitoring task takes it.
  std::optional<TaskCompletion> microphoneActivityShutdownTask_;
  std::uint64_t microphoneActivityGeneration_ = 0;

  bool applicationHasTerminated_ = false;

  // The core queue, bound by the first send().
  SequenceChecker sequence_;
  // Observers being told a state; send() from one of them would publish out of order.
  int observerDepth_ = 0;

  std::vector<std::pair<std::uint64_t, std::shared_ptr<const StateObserver>>> observers_;
  std::uint64_t nextObserverId_ = 1;
};

}  // namespace lw
