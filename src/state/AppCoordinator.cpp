/*
 * Runs a state machine: the transitions turn an input into a new state and a list of effects, and
 * send publishes the state, stores it, does the side work its changes call for and carries out the
 * effects in order. Deadline effects become timer tasks here; the others go to the effect handler,
 * whose answers are posted to the main executor as new inputs. send belongs on the core queue and
 * outside observers. Deadlines and microphone monitoring carry generation numbers, so that a task
 * outliving its cancellation does not deliver a stale event.
 */
#include "state/AppCoordinator.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <stdexcept>

#include "state/UserDefaultsKeys.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Fixed limits, unlike the microphone stop delay, which arrives with its effect.
constexpr Duration kBootstrapDeadline = 30s;
constexpr Duration kPairingDeadline = 30s;

// An awaited coroutine shares the cancellation state of the task that awaits it, so this reports
// on the caller's task.
asio::awaitable<bool> wasCancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Subscription

AppCoordinator::Subscription::Subscription(Subscription&& other) noexcept
    : coordinator_(std::move(other.coordinator_)), id_(std::exchange(other.id_, 0)) {}

// The subscription held so far is dropped before the other one is taken over. Without the self
// check, assigning an object to itself would unsubscribe it.
AppCoordinator::Subscription& AppCoordinator::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    coordinator_ = std::move(other.coordinator_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AppCoordinator::Subscription::~Subscription() { reset(); }

// Does nothing to the list if the coordinator is already gone, and can be repeated, since the weak
// pointer is empty after the first call. The id is cleared last because the search above it still
// reads it.
void AppCoordinator::Subscription::reset() {
  if (auto coordinator = coordinator_.lock()) {
    std::erase_if(coordinator->observers_, [this](const auto& entry) { return entry.first == id_; });
  }
  coordinator_.reset();
  id_ = 0;
}

// Construction, publication

std::shared_ptr<AppCoordinator> AppCoordinator::make(AppState startupState,
                                                     AppCoordinatorServices services) {
  // Runs before the constructor, which dereferences the clock. The microphone monitor is not
  // listed and may be null; installationDefaults may be absent too, but when present it must hold
  // its defaults.
  if (!services.effectHandler || !services.recordingAutomationPreferencesStore ||
      !services.onboardingSchemaStore ||
      (services.installationDefaults && !services.installationDefaults->defaults) ||
      !services.microphoneStopSleeper ||
      !services.pairingAttemptSleeper || !services.bootstrapSleeper || !services.clock ||
      !services.newUuid || !services.transitions.onUserIntent ||
      !services.transitions.onServiceEvent) {
    throw std::invalid_argument("AppCoordinator: a required service is missing");
  }
  std::shared_ptr<AppCoordinator> coordinator(
      new AppCoordinator(std::move(startupState), std::move(services)));
  // Set here and not in the constructor, because weak_from_this yields a usable pointer only once
  // a shared_ptr owns the object. The weak pointer also lets the effect handler keep the callback
  // without keeping its own owner alive.
  coordinator->sendCallback_ = [weak = coordinator->weak_from_this(),
                                executor = coordinator->mainExecutor_](ServiceEvent event) {
    // Posting keeps an event raised during handle() out of the running pass: the remaining effects
    // go out first, and send is not entered again from within itself.
    asio::post(executor, [weak, event = std::move(event)]() mutable {
      std::shared_ptr<AppCoordinator> self = weak.lock();
      // Checked when the event runs, not when it is posted, as termination may come in between.
      if (!self || self->applicationHasTerminated_) return;
      self->send(StateMachineInput{std::move(event)});
    });
  };
  // The startup state may already ask for monitoring, before any input has arrived.
  coordinator->reconcileMicrophoneActivityMonitoring();
  return coordinator;
}

AppCoordinator::AppCoordinator(AppState startupState, AppCoordinatorServices services)
    : state_(std::move(startupState)),
      mainExecutor_(std::move(services.mainExecutor)),
      effectHandler_(std::move(services.effectHandler)),
      preferencesStore_(std::move(services.recordingAutomationPreferencesStore)),
      installationDefaults_(std::move(services.installationDefaults)),
      onboardingSchemaStore_(std::move(services.onboardingSchemaStore)),
      microphoneActivityMonitor_(std::move(services.microphoneActivityMonitor)),
      clock_(*services.clock),
      newUuid_(std::move(services.newUuid)),
      transitions_(std::move(services.transitions)) {
  microphoneStop_.sleeper = services.microphoneStopSleeper;
  pairingDeadline_.sleeper = services.pairingAttemptSleeper;
  bootstrapDeadline_.sleeper = services.bootstrapSleeper;
}

// The observer is registered and then told the current state before this returns, so it must be
// ready for a call before its owner holds the Subscription.
AppCoordinator::Subscription AppCoordinator::subscribe(StateObserver observer) {
  const std::uint64_t id = nextObserverId_++;
  // Shared ownership keeps the function alive through its own call even if its entry is erased
  // from the list meanwhile.
  auto shared = std::make_shared<const StateObserver>(std::move(observer));
  observers_.emplace_back(id, shared);
  ++observerDepth_;
  (*shared)(state_);
  --observerDepth_;
  return Subscription(weak_from_this(), id);
}

void AppCoordinator::publish(const AppState& next) {
  if (observers_.empty()) return;
  // A copy, so that an observer may drop its subscription while being told.
  auto observers = observers_;
  // While the depth is above zero, the check in send catches an observer that tries to send an
  // input.
  ++observerDepth_;
  for (const auto& entry : observers) (*entry.second)(next);
  --observerDepth_;
}

// The input loop

void AppCoordinator::send(const StateMachineInput& input) {
  LW_DCHECK(sequence_.isCurrent(), "AppCoordinator::send runs on the core queue only");
  LW_DCHECK(observerDepth_ == 0, "AppCoordinator::send called from inside a state observer");
  TransitionContext context{clock_.continuousNow(), clock_.wallNow(), newUuid_};
  TransitionResult result =
      std::holds_alternative<ServiceEvent>(input)
          ? transitions_.onServiceEvent(state_, std::get<ServiceEvent>(input), context)
          : transitions_.onUserIntent(state_, std::get<UserIntent>(input), context);

  // Observers are told only of a state that differs: a view that rebuilt itself for every input
  // would lose its scroll position, focus and open sections every time the microphone monitor
  // repeats itself. A rejected result carries no effects.
  if (result.state != state_) publish(result.state);
  // Observers have been called by now, while state_ still held the old value, so they must rely on
  // the state passed to them. The old one is kept for the comparisons in runSideWork.
  const AppState old = std::exchange(state_, std::move(result.state));
  // Must precede the effects: a pass that replaces the bootstrap operation cancels the old
  // deadline here, and in the other order it would cancel the one its own effects had just
  // scheduled.
  runSideWork(old);
  for (const AppEffect& effect : result.effects) carryOut(effect);
}

// Reacts to differences between the old and new states, so repeating an input that changes nothing
// writes nothing to the stores.
void AppCoordinator::runSideWork(const AppState& old) {
  // Covers a bootstrap that ended and one replaced by another operation; in both cases the running
  // deadline belongs to the old one.
  if (old.onboardingBootstrapOperation &&
      state_.onboardingBootstrapOperation != old.onboardingBootstrapOperation) {
    cancelScheduledTask(DeadlineKind::bootstrap);
  }
  if (state_.recordingAutomationPreferences != old.recordingAutomationPreferences) {
    preferencesStore_->save(state_.recordingAutomationPreferences);
  }
  if (old.initialLoginRegistrationPending && !state_.initialLoginRegistrationPending &&
      installationDefaults_) {
    installationDefaults_->defaults->setBool(defaults_key::kInitialLoginRegistrationPending, false);
  }
  if (state_.notificationAuthorizationDeferred != old.notificationAuthorizationDeferred) {
    onboardingSchemaStore_->setNotificationAuthorizationDeferred(
        state_.notificationAuthorizationDeferred);
  }
  // Marks completion on the step into ready; a state that was ready already does not write it
  // again.
  if (old.onboarding != OnboardingState::ready && state_.onboarding == OnboardingState::ready) {
    onboardingSchemaStore_->markOnboardingComplete();
  }
  // Runs after each input, changed state or not, which is why it has to be cheap to repeat.
  reconcileMicrophoneActivityMonitoring();
}

// Scheduling and cancelling of deadlines ends here and is not passed on to the effect handler.
void AppCoordinator::carryOut(const AppEffect& effect) {
  if (const auto* schedule = effect.getIf<effect::ScheduleBootstrapDeadline>()) {
    scheduleDeadline(DeadlineKind::bootstrap, schedule->operation, kBootstrapDeadline);
  } else if (const auto* schedule = effect.getIf<effect::SchedulePairingDeadline>()) {
    scheduleDeadline(DeadlineKind::pairing, schedule->operation, kPairingDeadline);
  } else if (const auto* schedule = effect.getIf<effect::ScheduleMicrophoneStop>()) {
    // The delay the effect carries, whatever the preference says by the time it runs out.
    scheduleDeadline(DeadlineKind::microphoneStop, schedule->operation,
                     std::chrono::seconds{seconds(schedule->delay)});
  } else if (const auto* cancel = effect.getIf<effect::CancelPairingDeadline>()) {
    cancelScheduledTaskFor(DeadlineKind::pairing, cancel->operation);
  } else if (const auto* cancel = effect.getIf<effect::CancelMicrophoneStop>()) {
    cancelScheduledTaskFor(DeadlineKind::microphoneStop, cancel->operation);
  } else {
    // The handler ends the application only after the coordinator has shut down.
    if (effect.is<effect::TerminateApplication>()) terminate();
    effectHandler_->handle(effect, sendCallback_);
  }
}

void AppCoordinator::start() {
  if (applicationHasTerminated_) return;
  // The same id goes into the state and both requests, so that their answers can be matched to
  // this bootstrap.
  const Uuid operation = newUuid_();
  send(StateMachineInput{ServiceEvent{event::BootstrapStarted{operation}}});
  // Not through the transitions: the bootstrap's first requests go out with its id at once.
  effectHandler_->handle(effect::RestoreConnectionFor{operation}, sendCallback_);
  effectHandler_->handle(effect::RefreshNotificationAuthorizationForBootstrap{operation},
                         sendCallback_);
}

// Later calls return at once, so the handler is shut down a single time.
void AppCoordinator::terminate() {
  if (applicationHasTerminated_) return;
  // Set before the stops: from here on posted events and elapsed deadlines are dropped, and
  // shouldMonitorMicrophoneActivity answers false.
  applicationHasTerminated_ = true;
  cancelScheduledTask(DeadlineKind::microphoneStop);
  cancelScheduledTask(DeadlineKind::pairing);
  cancelScheduledTask(DeadlineKind::bootstrap);
  stopMicrophoneActivityMonitoring();
  effectHandler_->shutdown();
}

// Deadlines

AppCoordinator::Deadline& AppCoordinator::deadline(DeadlineKind kind) {
  switch (kind) {
    case DeadlineKind::microphoneStop:
      return microphoneStop_;
    case DeadlineKind::pairing:
      return pairingDeadline_;
    case DeadlineKind::bootstrap:
      return bootstrapDeadline_;
  }
  LW_UNREACHABLE("every deadline kind is listed");
}

// Replaces a pending deadline of the same kind. The generation rises twice, once in the cancel and
// once here: from 4 it goes to 6, and a task still holding 4 is refused in deliverDeadline.
void AppCoordinator::scheduleDeadline(DeadlineKind kind, Uuid operation, Duration duration) {
  cancelScheduledTask(kind);
  Deadline& slot = deadline(kind);
  const std::uint64_t generation = ++slot.generation;
  slot.operation = operation;
  slot.task = spawnTask(mainExecutor_, runDeadline(weak_from_this(), operation, generation, kind,
                                                   slot.sleeper, duration));
}

void AppCoordinator::cancelScheduledTask(DeadlineKind kind) {
  Deadline& slot = deadline(kind);
  // Raised even without a task. Cancelling may come too late for a sleep that has already
  // finished, and then the old number is what stops the delivery.
  ++slot.generation;
  if (slot.task) slot.task->cancel();
  slot.task.reset();
  slot.operation.reset();
}

void AppCoordinator::cancelScheduledTaskFor(DeadlineKind kind, const Uuid& operation) {
  // A late cancel for an earlier operation leaves the newer deadline alone; an empty slot equals
  // no operation.
  if (deadline(kind).operation == operation) cancelScheduledTask(kind);
}

void AppCoordinator::deliverDeadline(const Uuid& operation, std::uint64_t generation,
                                     DeadlineKind kind) {
  Deadline& slot = deadline(kind);
  if (slot.generation != generation || slot.operation != operation) return;
  // The task is the one running: cleared, not cancelled.
  slot.task.reset();
  // Emptied before sending, because the event may schedule the same kind anew, and clearing
  // afterwards would wipe out that new deadline.
  slot.operation.reset();
  if (applicationHasTerminated_) return;
  switch (kind) {
    case DeadlineKind::microphoneStop:
      send(StateMachineInput{ServiceEvent{event::MicrophoneStopDelayElapsed{operation}}});
      return;
    case DeadlineKind::pairing:
      send(StateMachineInput{ServiceEvent{event::PairingDeadlineElapsed{operation}}});
      return;
    case DeadlineKind::bootstrap:
      send(StateMachineInput{ServiceEvent{event::BootstrapDeadlineElapsed{operation}}});
      return;
  }
}

// Holds the coordinator weakly during the sleep, so a pending deadline does not keep it alive. The
// sleeper is a plain pointer and must outlive the task.
asio::awaitable<void> AppCoordinator::runDeadline(std::weak_ptr<AppCoordinator> coordinator,
                                                  Uuid operation, std::uint64_t generation,
                                                  DeadlineKind kind, Sleeper* sleeper,
                                                  Duration duration) {
  // A cancelled sleep throws and ends the task quietly. Even a zero delay passes through the
  // core queue, so its event never arrives within the pass that scheduled it.
  co_await sleeper->sleep(duration);
  if (co_await wasCancelled()) co_return;
  if (std::shared_ptr<AppCoordinator> self = coordinator.lock()) {
    self->deliverDeadline(operation, generation, kind);
  }
}

// Microphone monitoring

bool AppCoordinator::shouldMonitorMicrophoneActivity() const {
  if (applicationHasTerminated_) return false;
  // A running system-mix recording keeps monitoring on, whatever the preference says.
  return (state_.recordingAutomationPreferences.monitorsMicrophoneActivity &&
          state_.onboarding == OnboardingState::ready &&
          state_.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared) ||
         state_.isRecordingSystemMix();
}

// Brings the monitoring task in line with the state and may be called at any time: it stops what
// is no longer wanted, leaves a running task alone and otherwise starts one.
void AppCoordinator::reconcileMicrophoneActivityMonitoring() {
  if (!microphoneActivityMonitor_ || !shouldMonitorMicrophoneActivity()) {
    stopMicrophoneActivityMonitoring();
    return;
  }
  if (microphoneActivityTask_) return;
  const std::uint64_t generation = ++microphoneActivityGeneration_;
  std::optional<TaskCompletion> previousShutdown;
  if (std::optional<TaskCompletion> pending = std::exchange(microphoneActivityShutdownTask_, std::nullopt)) {
    // The new task may be cancelled while it waits, and its wait would go with it: the next stop
    // must still come after the pending one, so that wait is kept here as well.
    auto [forTask, taskDone] = TaskCompletion::make();
    auto [forNextStop, nextStopDone] = TaskCompletion::make();
    // The relay is a task of its own, so cancelling the monitoring task does not cancel this wait.
    spawnTask(mainExecutor_, awaitShutdown(std::move(*pending), std::move(taskDone), std::move(nextStopDone)));
    previousShutdown = std::move(forTask);
    microphoneActivityShutdownTask_ = std::move(forNextStop);
  }
  microphoneActivityTask_ = spawnTask(
      mainExecutor_, monitorMicrophoneActivity(weak_from_this(), generation,
                                               std::move(previousShutdown),
                                               microphoneActivityMonitor_));
}

void AppCoordinator::stopMicrophoneActivityMonitoring() {
  // Raised before the early return, so an observation already on its way to the old task fails its
  // generation check.
  ++microphoneActivityGeneration_;
  if (!microphoneActivityTask_) return;
  microphoneActivityTask_->cancel();
  microphoneActivityTask_.reset();
  if (!microphoneActivityMonitor_) return;
  // Stops run one after another, in the order they were asked for.
  auto [completion, done] = TaskCompletion::make();
  // Each stop takes the completion of the one before and leaves its own in the slot: with A
  // pending, B waits for A, and a later C waits for B.
  std::optional<TaskCompletion> previousShutdown =
      std::exchange(microphoneActivityShutdownTask_, std::move(completion));
  spawnTask(mainExecutor_,
            stopMonitor(std::move(previousShutdown), microphoneActivityMonitor_, std::move(done)));
}

// Owns the monitor but not the coordinator, so a stop under way can finish after the coordinator
// is gone.
asio::awaitable<void> AppCoordinator::stopMonitor(
    std::optional<TaskCompletion> previousShutdown,
    std::shared_ptr<MicrophoneActivityMonitoring> monitor, TaskCompletion::Continuation done) {
  if (previousShutdown) co_await previousShutdown->next();
  co_await monitor->stop();
  done.finish();
}

// Passes one completion on to two waiters, the new monitoring task and the next stop.
asio::awaitable<void> AppCoordinator::awaitShutdown(TaskCompletion shutdown, TaskCompletion::Continuation taskDone,
                                                    TaskCompletion::Continuation nextStopDone) {
  co_await shutdown.next();
  taskDone.finish();
  nextStopDone.finish();
}

asio::awaitable<void> AppCoordinator::monitorMicrophoneActivity(
    std::weak_ptr<AppCoordinator> coordinator, std::uint64_t generation,
    std::optional<TaskCompletion> previousShutdown,
    std::shared_ptr<MicrophoneActivityMonitoring> monitor) {
  // The monitor must have stopped before it is asked for a new stream.
  if (previousShutdown) co_await previousShutdown->next();
  if (co_await wasCancelled()) co_return;
  {
    // The inner block gives up the strong pointer before the stream is awaited; held longer, it
    // would keep the coordinator alive as long as the monitoring lasts.
    std::shared_ptr<AppCoordinator> self = coordinator.lock();
    // The wait for the earlier stop may have been long: monitoring can have been switched off or
    // restarted since.
    if (!self || self->microphoneActivityGeneration_ != generation ||
        !self->shouldMonitorMicrophoneActivity()) {
      co_return;
    }
  }
  AsyncStream<MicrophoneActivityObservation> observations = co_await monitor->observations();
  while (std::optional<MicrophoneActivityObservation> observation = co_await observations.next()) {
    if (co_await wasCancelled()) co_return;
    std::shared_ptr<AppCoordinator> self = coordinator.lock();
    // An observation that arrives after the state stopped asking for monitoring is not sent.
    if (!self || self->microphoneActivityGeneration_ != generation ||
        !self->shouldMonitorMicrophoneActivity()) {
      continue;
    }
    ServiceEvent changed = event::MicrophoneActivityChanged{observation->state, observation->observedAt};
    // Sent directly and not through the callback, since this task already runs on the main
    // executor; self keeps the coordinator alive during the call.
    self->send(StateMachineInput{std::move(changed)});
  }
}

}  // namespace lw
