/*
 * Drives AppCoordinator through scripted transitions and checks what happens around them: pass
 * order, publishing, store writes, deadlines, microphone monitoring and termination. A test queues
 * a Step and sends an input; the coordinator calls back into step(), which logs the input and
 * returns the scripted state and effects. Effects end up in the recording handler or in the
 * coordinator's own timers, and events that come back land in the same input log. Time is virtual,
 * so a test must both drain the io_context and advance the manual clock, in the right order;
 * settle() does this for the common case.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/AppCoordinator.h"
#include "state/runtime/CoordinatorFakes.h"
#include "support/InMemoryUserDefaults.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Sets the last byte and leaves the rest zero, so equal numbers give equal ids. The cast keeps the
// low eight bits: 256 would collide with 0.
Uuid uuid(int n) {
  Uuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

const Uuid kA = uuid(0xa);
const Uuid kB = uuid(0xb);
const Uuid kX = uuid(0xc);

// Any input: the scripted transitions decide what it does.
const StateMachineInput kPoke = UserIntent{intent::ContinueOnboarding{}};

// The number becomes part of the event's text, so answer(1) and answer(2) compare unequal and a
// test can check their order.
ServiceEvent answer(int n) { return event::UploadFailedFor{"answer-" + std::to_string(n)}; }

// What the scripted transition does with the next input.
struct Step {
  // Edits a copy of the current state. Left empty, the step keeps the state as it was.
  std::function<void(AppState&)> change;
  std::vector<AppEffect> effects;
  // A rejected step returns its state with the rejection, and its `effects` are dropped.
  bool reject = false;
};

// The coordinator with scripted transitions: each input takes the next queued step, or leaves
// the state as it is when none is queued. Everything runs on one io_context on this thread.
class AppCoordinatorTest : public ::testing::Test {
 protected:
  // A sleep still pending at the end would hold its task forever: let every one run out.
  void TearDown() override {
    // Null when a test ends before it calls make(), as the death test does when it is skipped in
    // release builds.
    if (coordinator) coordinator->terminate();
    settle(24h);
  }

  // Builds a coordinator around the fixture's fakes and makes it the current one, replacing any
  // earlier one. The fakes are picked up here, so a test that swaps one, such as `defaults`, must
  // do so before the call. The two flags decide whether the installation defaults and the monitor
  // are handed over at all.
  std::shared_ptr<AppCoordinator> make(AppState startup = {}, bool withInstallation = false,
                                       bool withMonitor = false) {
    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = handler;
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    if (withInstallation) services.installationDefaults = InstallationDefaults{defaults};
    // The three sleepers and the clock are one ManualClock, so a single advance moves all the
    // deadlines together.
    services.microphoneStopSleeper = &clock;
    services.pairingAttemptSleeper = &clock;
    services.bootstrapSleeper = &clock;
    if (withMonitor) services.microphoneActivityMonitor = monitor;
    services.clock = &clock;
    // A fixed id lets a test name the bootstrap operation in advance; the start() test relies on
    // this value.
    services.newUuid = [] { return uuid(0xee); };
    services.transitions.onUserIntent = [this](const AppState& state, const UserIntent& intent,
                                               const TransitionContext&) {
      return step(state, intent);
    };
    services.transitions.onServiceEvent = [this](const AppState& state, const ServiceEvent& event,
                                                 const TransitionContext&) {
      return step(state, event);
    };
    coordinator = AppCoordinator::make(std::move(startup), std::move(services));
    return coordinator;
  }

  // Logs the input before it looks for a step, so `inputs` also counts passes that had no script.
  // Steps go to inputs in arrival order whatever their kind: a service event that runs while a
  // step is still queued would take it.
  TransitionResult step(const AppState& state, StateMachineInput input) {
    inputs.push_back(std::move(input));
    if (steps.empty()) return TransitionResult::accepted(state);
    Step next = std::move(steps.front());
    steps.pop_front();
    AppState after = state;
    // Calling an empty std::function throws, and steps that only carry effects leave `change`
    // empty.
    if (next.change) next.change(after);
    if (next.reject) return TransitionResult::rejected(after, TransitionRejection::invalidTransition);
    return TransitionResult::accepted(std::move(after), std::move(next.effects));
  }

  // Sends one input that yields these effects.
  void sendWithEffects(std::vector<AppEffect> effects) {
    steps.push_back(Step{{}, std::move(effects), false});
    coordinator->send(kPoke);
  }

  void changeState(std::function<void(AppState&)> change) {
    steps.push_back(Step{std::move(change), {}, false});
    coordinator->send(kPoke);
  }

  // The service events the coordinator processed, in order.
  std::vector<ServiceEvent> processedEvents() const {
    std::vector<ServiceEvent> events;
    for (const StateMachineInput& input : inputs) {
      if (const auto* event = std::get_if<ServiceEvent>(&input)) events.push_back(*event);
    }
    return events;
  }

  // The first drain lets new tasks reach their sleep before the clock moves; without it a sleep
  // would start counting after the advance and end too late. The second drain runs whatever the
  // advance woke. With the default of zero it just runs the work that is ready.
  void settle(Duration by = 0s) {
    test::runReady(context);
    clock.advance(by);
    test::runReady(context);
  }

  // Members are destroyed in reverse order, so the fixture releases `coordinator` first, while the
  // io_context and the clock it points to still exist. Keep these two at the top.
  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<test::RecordingEffectHandler> handler =
      std::make_shared<test::RecordingEffectHandler>();
  std::shared_ptr<test::RecordingStores> stores = std::make_shared<test::RecordingStores>();
  std::shared_ptr<test::InMemoryUserDefaults> defaults =
      std::make_shared<test::InMemoryUserDefaults>();
  std::shared_ptr<test::SlowMicrophoneMonitor> monitor =
      std::make_shared<test::SlowMicrophoneMonitor>(&clock);
  std::deque<Step> steps;
  std::vector<StateMachineInput> inputs;
  std::shared_ptr<AppCoordinator> coordinator;
};

// The checks exist in debug and sanitizer builds only.
using AppCoordinatorDeathTest = AppCoordinatorTest;

TEST_F(AppCoordinatorDeathTest, SendOffTheCoreQueueOrFromAnObserverAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "sequence checks are compiled out of release builds";
#endif
  // This style runs the dying statement in a re-executed copy of the test binary, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make();
  coordinator->send(kPoke);  // binds the coordinator to this thread
  EXPECT_DEATH(std::thread([this] { coordinator->send(kPoke); }).join(),
               "AppCoordinator::send runs on the core queue only");
  // Subscribing delivers the current state at once, so the observer's send happens during
  // subscribe() and no state change is needed to trigger it.
  EXPECT_DEATH(
      {
        auto subscription = coordinator->subscribe([this](const AppState&) { coordinator->send(kPoke); });
      },
      "AppCoordinator::send called from inside a state observer");
  // Neither check fires for the sends the coordinator is made for.
  auto subscription = coordinator->subscribe([](const AppState&) {});
  coordinator->send(kPoke);
  // The death statements ran in child processes, so this process logged two inputs: the send that
  // bound the thread and the one just above.
  EXPECT_EQ(inputs.size(), 2u);
}

TEST_F(AppCoordinatorTest, AnswersFromInsideAHandlerWaitForTheirOwnPassInFifoOrder) {
  make();
  // One effect gives two answers and the other gives one, so the test covers order both within an
  // effect and across effects.
  handler->answer = [](const AppEffect& effect) {
    if (effect.is<effect::StopRecording>()) return std::vector<ServiceEvent>{answer(1), answer(2)};
    return std::vector<ServiceEvent>{answer(3)};
  };
  sendWithEffects({effect::StopRecording{}, effect::FinalizeRecording{}});
  EXPECT_EQ(inputs.size(), 1u) << "an answer was processed within the pass that caused it";
  EXPECT_EQ(handler->handled, (std::vector<AppEffect>{effect::StopRecording{},
                                                      effect::FinalizeRecording{}}));

  // This pass runs inside send() and becomes inputs[1], while the three answers still wait for the
  // io_context. Draining it then brings the total to five: two pokes and three answers.
  coordinator->send(kPoke);
  test::runReady(context);
  EXPECT_EQ(processedEvents(), (std::vector<ServiceEvent>{answer(1), answer(2), answer(3)}));
  EXPECT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[1], kPoke) << "a direct send ran before the answers queued ahead of it";
}

TEST_F(AppCoordinatorTest, PublishesOnlyAChangedStateAndBeforeStoringIt) {
  make();
  std::vector<RecordingStopDelay> published;
  std::vector<RecordingStopDelay> storedWhenTold;
  auto subscription = coordinator->subscribe([&](const AppState& next) {
    published.push_back(next.recordingAutomationPreferences.stopDelay);
    // Reads the coordinator's stored state from inside the callback, to compare it with the state
    // being announced.
    storedWhenTold.push_back(coordinator->state().recordingAutomationPreferences.stopDelay);
  });
  changeState([](AppState& s) {
    s.recordingAutomationPreferences.stopDelay = RecordingStopDelay::tenSeconds;
  });
  // A rejected input and an accepted one that changes nothing publish nothing; the effects of
  // the accepted one still run.
  steps.push_back(Step{{}, {}, /*reject=*/true});
  coordinator->send(kPoke);
  sendWithEffects({effect::StopRecording{}});

  using D = RecordingStopDelay;
  // The first entry is the state delivered on subscribing, with the default delay of sixty
  // seconds; the second is the one real change. During that second call the stored state still
  // held sixty seconds, so an observer has to use its argument and not state().
  EXPECT_EQ(published, (std::vector<D>{D::sixtySeconds, D::tenSeconds}));
  EXPECT_EQ(storedWhenTold, (std::vector<D>{D::sixtySeconds, D::sixtySeconds}));
  EXPECT_EQ(coordinator->state().recordingAutomationPreferences.stopDelay, D::tenSeconds);
  EXPECT_EQ(stores->writes.size(), 1u) << "an unchanged pass wrote again";
  EXPECT_EQ(handler->handled, std::vector<AppEffect>{effect::StopRecording{}});

  // Dropping the subscription ends delivery: the next change goes through, yet the count stays at
  // two.
  subscription = {};
  changeState([](AppState& s) { s.recordingAutomationPreferences.stopDelay = RecordingStopDelay::sixtySeconds; });
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(AppCoordinatorTest, StartRunsTheBootstrapEventThenHandsItsFirstRequests) {
  make();
  const Uuid bootstrap = uuid(0xee);
  // This step is taken by the bootstrap event that start() sends, which shows that the effects of
  // that pass reach the handler before the two requests start() adds.
  steps.push_back(Step{{}, {effect::StopRecording{}}, false});
  coordinator->start();
  EXPECT_EQ(inputs, std::vector<StateMachineInput>{ServiceEvent{event::BootstrapStarted{bootstrap}}});
  EXPECT_EQ(handler->handled,
            (std::vector<AppEffect>{effect::StopRecording{}, effect::RestoreConnectionFor{bootstrap},
                                    effect::RefreshNotificationAuthorizationForBootstrap{bootstrap}}));
}

TEST_F(AppCoordinatorTest, SideWorkWritesOnlyWhatChanged) {
  struct Row {
    const char* name;
    // Shapes the startup state, so the coordinator begins there and the single pass that follows
    // is the only difference it sees.
    std::function<void(AppState&)> before;
    std::function<void(AppState&)> change;
    bool withInstallation;
    // The full expected log of both stores; an empty list means the pass must not write at all.
    std::vector<std::string> writes;
    bool installationFlagCleared = false;
  };
  // Take the preferences row: the delay goes from its default to immediate, the fake store logs it
  // in seconds, and the expected entry is "recordingAutomation.*=0". In the "ready to ready" row
  // the state does change, but in a field that calls for no write.
  const std::vector<Row> rows{
      {"nothing differs", {}, {}, true, {}},
      {"preferences",
       {},
       [](AppState& s) { s.recordingAutomationPreferences.stopDelay = RecordingStopDelay::immediate; },
       false,
       {"recordingAutomation.*=0"}},
      {"deferred true to false",
       [](AppState& s) { s.notificationAuthorizationDeferred = true; },
       [](AppState& s) { s.notificationAuthorizationDeferred = false; },
       false,
       {"onboarding.notificationAuthorizationDeferred=false"}},
      {"deferred false to true",
       {},
       [](AppState& s) { s.notificationAuthorizationDeferred = true; },
       false,
       {"onboarding.notificationAuthorizationDeferred=true"}},
      {"onboarding checking to ready",
       [](AppState& s) { s.onboarding = OnboardingState::checking; },
       [](AppState& s) { s.onboarding = OnboardingState::ready; },
       false,
       {"onboarding.schemaVersion=1"}},
      {"onboarding ready to ready", {}, [](AppState& s) { s.onboardingSchemaIsCurrent = true; }, false, {}},
      {"onboarding ready to checking",
       {},
       [](AppState& s) { s.onboarding = OnboardingState::checking; },
       false,
       {}},
      {"login registration settled",
       [](AppState& s) { s.initialLoginRegistrationPending = true; },
       [](AppState& s) { s.initialLoginRegistrationPending = false; },
       true,
       {},
       true},
      {"login registration settled without installation defaults",
       [](AppState& s) { s.initialLoginRegistrationPending = true; },
       [](AppState& s) { s.initialLoginRegistrationPending = false; },
       false,
       {}},
      {"login registration pending again",
       {},
       [](AppState& s) { s.initialLoginRegistrationPending = true; },
       true,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stores are shared by all the rows, so their log is emptied here. The handler's log is
    // not, because it must stay empty through the whole table.
    stores->writes.clear();
    defaults = std::make_shared<test::InMemoryUserDefaults>();
    AppState startup;
    if (row.before) row.before(startup);
    make(startup, row.withInstallation);
    changeState(row.change);
    EXPECT_EQ(stores->writes, row.writes);
    if (row.installationFlagCleared) {
      EXPECT_EQ(defaults->boolean("installation.initialLoginRegistrationPending").value(), false);
    } else {
      // Also holds for the row without installation defaults, where the coordinator was not given
      // this object.
      EXPECT_TRUE(defaults->isEmpty());
    }
    EXPECT_TRUE(handler->handled.empty());
  }
}

// Pairing deadlines last 30 seconds. A is set at 0 and would fire at 30; B replaces it at 20 and
// is due at 50. Nothing has arrived at 40, and at 50 only B does.
TEST_F(AppCoordinatorTest, ANewDeadlineReplacesTheOldOneAndOnlyItsOwnIdCancelsIt) {
  make();
  sendWithEffects({effect::SchedulePairingDeadline{kA}});
  settle(20s);
  sendWithEffects({effect::SchedulePairingDeadline{kB}});
  settle(20s);
  EXPECT_TRUE(processedEvents().empty()) << "the replaced deadline for A fired";
  settle(10s);
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{event::PairingDeadlineElapsed{kB}});

  // A cancel for another id leaves the deadline running; its own id stops it.
  sendWithEffects({effect::ScheduleMicrophoneStop{kA, RecordingStopDelay::tenSeconds},
                   effect::CancelMicrophoneStop{kX}});
  settle(10s);
  sendWithEffects({effect::ScheduleMicrophoneStop{kB, RecordingStopDelay::tenSeconds},
                   effect::CancelMicrophoneStop{kB}});
  settle(1h);
  EXPECT_EQ(processedEvents(), (std::vector<ServiceEvent>{event::PairingDeadlineElapsed{kB},
                                                          event::MicrophoneStopDelayElapsed{kA}}));
  EXPECT_TRUE(handler->handled.empty()) << "deadline effects reached the handler";
}

TEST_F(AppCoordinatorTest, ADeadlineThatFiresAfterItWasReplacedDoesNothing) {
  make();
  sendWithEffects({effect::SchedulePairingDeadline{kA}});
  test::runReady(context);
  clock.advance(30s);  // the first wake-up is queued but has not run yet
  // The same id is used again on purpose: an event from the old wake-up would look just like the
  // right one, so only its timing can give it away. The new deadline starts at 30 seconds and is
  // due at 60, so nothing may arrive at 59.
  sendWithEffects({effect::SchedulePairingDeadline{kA}});
  settle(29s);
  EXPECT_TRUE(processedEvents().empty()) << "the replaced deadline delivered";
  settle(1s);
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{event::PairingDeadlineElapsed{kA}});

  // Cancelled the same way: the wake-up is queued when the cancel comes.
  inputs.clear();
  sendWithEffects({effect::SchedulePairingDeadline{kB}});
  test::runReady(context);
  clock.advance(30s);
  sendWithEffects({effect::CancelPairingDeadline{kB}});
  settle(1h);
  EXPECT_TRUE(processedEvents().empty());
}

// Even with no delay the stop is not delivered within the pass that scheduled it. It comes once
// the io_context runs, without the clock moving.
TEST_F(AppCoordinatorTest, ImmediateMicrophoneStopArrivesInALaterPassWithTheDelayItWasGiven) {
  make();
  sendWithEffects({effect::ScheduleMicrophoneStop{kA, RecordingStopDelay::immediate}});
  EXPECT_TRUE(processedEvents().empty());
  test::runReady(context);
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{event::MicrophoneStopDelayElapsed{kA}});

  // A later change of the preference does not move a pending stop.
  inputs.clear();
  sendWithEffects({effect::ScheduleMicrophoneStop{kB, RecordingStopDelay::tenSeconds}});
  changeState([](AppState& s) {
    s.recordingAutomationPreferences.stopDelay = RecordingStopDelay::tenMinutes;
  });
  // Arriving after ten seconds shows that the delay came from the effect and not from the ten
  // minutes now in the state.
  settle(10s);
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{event::MicrophoneStopDelayElapsed{kB}});
}

TEST_F(AppCoordinatorTest, ChangingTheBootstrapOperationCancelsItsDeadline) {
  make();
  sendWithEffects({effect::ScheduleBootstrapDeadline{kA}});
  // Setting an operation where there was none cancels nothing.
  changeState([](AppState& s) { s.onboardingBootstrapOperation = kA; });
  settle(30s);
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{event::BootstrapDeadlineElapsed{kA}});

  inputs.clear();
  sendWithEffects({effect::ScheduleBootstrapDeadline{kB}});
  // The operation is still kA from the first half, so this is a change from one id to another, and
  // the reset below goes from kB to none. Both cancel the pending deadline, even though the new
  // operation here has the deadline's own id.
  changeState([](AppState& s) { s.onboardingBootstrapOperation = kB; });
  sendWithEffects({effect::ScheduleBootstrapDeadline{kX}});
  changeState([](AppState& s) { s.onboardingBootstrapOperation.reset(); });
  settle(1h);
  EXPECT_TRUE(processedEvents().empty());
}

TEST_F(AppCoordinatorTest, TerminateRunsOnceAndSilencesEveryLaterDelivery) {
  AppState monitoring;
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  make(monitoring, false, true);
  settle();
  // The io_context does not run between this pass and the termination, so even the immediate stop
  // is still undelivered when the coordinator terminates.
  sendWithEffects({effect::SchedulePairingDeadline{kA}, effect::ScheduleBootstrapDeadline{kA},
                   effect::ScheduleMicrophoneStop{kA, RecordingStopDelay::immediate},
                   effect::StopRecording{}});
  // Copied now because the handler overwrites lastSend with each effect, and the termination
  // effects come next.
  const ServiceEventSender callback = handler->lastSend;

  // Two terminations in one pass: both reach the handler as effects, but shutdown() runs once.
  sendWithEffects({effect::TerminateApplication{}, effect::TerminateApplication{}});
  EXPECT_TRUE(coordinator->applicationHasTerminated());
  EXPECT_EQ(handler->shutdowns, 1);
  EXPECT_EQ(handler->handled, (std::vector<AppEffect>{effect::StopRecording{},
                                                      effect::TerminateApplication{},
                                                      effect::TerminateApplication{}}));
  // The fake monitor needs one virtual second to stop, so "stopped" appears only after the clock
  // has moved.
  settle(1h);
  EXPECT_EQ(monitor->log, (std::vector<std::string>{"observations", "stop", "stopped"}));
  EXPECT_FALSE(monitor->observe(microphone_activity::Inactive{}, clock.continuousNow()));

  callback(answer(1));
  coordinator->start();
  coordinator->terminate();
  settle(1h);
  EXPECT_TRUE(processedEvents().empty());
  EXPECT_EQ(handler->shutdowns, 1);
  EXPECT_EQ(handler->handled.size(), 3u) << "start() handed effects after termination";

  // A direct send still runs, effects included; monitoring stays off.
  sendWithEffects({effect::StopRecording{}});
  settle();
  EXPECT_EQ(handler->handled.size(), 4u);
  // The three inputs are this test's direct sends; the late callback and start() added none.
  EXPECT_EQ(inputs.size(), 3u);
  EXPECT_EQ(monitor->log.size(), 3u);
}

TEST_F(AppCoordinatorTest, ObservationsBecomeEventsWhileTheStateAsksForMonitoring) {
  AppState monitoring;
  // The monitoring preference is left at its default, which is on, so the coordinator asks for a
  // stream without any input being sent.
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  make(monitoring, false, true);
  settle();
  const ContinuousInstant at = clock.continuousNow();
  ASSERT_TRUE(monitor->observe(microphone_activity::Active{{2, "Meet"}}, at));
  test::runReady(context);
  // The event carries the time of the observation, not the time of its delivery.
  const ServiceEvent meeting =
      event::MicrophoneActivityChanged{microphone_activity::Active{{2, "Meet"}}, at};
  EXPECT_EQ(processedEvents(), std::vector<ServiceEvent>{meeting});

  // Queued before the state stopped asking, delivered after: dropped.
  ASSERT_TRUE(monitor->observe(microphone_activity::Inactive{}, at + 1s));
  changeState([](AppState& s) { s.recordingAutomationPreferences.monitorsMicrophoneActivity = false; });
  settle(1h);
  EXPECT_EQ(processedEvents().size(), 1u);
  EXPECT_EQ(monitor->log, (std::vector<std::string>{"observations", "stop", "stopped"}));
}

// Both changes happen before the io_context runs again. The stop then takes one virtual second,
// and the second "observations" may appear only after "stopped".
TEST_F(AppCoordinatorTest, MonitoringRestartedQuicklyWaitsForThePreviousStop) {
  AppState monitoring;
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  make(monitoring, false, true);
  settle();
  changeState([](AppState& s) { s.recordingAutomationPreferences.monitorsMicrophoneActivity = false; });
  changeState([](AppState& s) { s.recordingAutomationPreferences.monitorsMicrophoneActivity = true; });
  settle();
  EXPECT_EQ(monitor->log, (std::vector<std::string>{"observations", "stop"}));
  settle(1s);
  EXPECT_EQ(monitor->log, (std::vector<std::string>{"observations", "stop", "stopped", "observations"}));
  EXPECT_TRUE(monitor->observe(microphone_activity::Inactive{}, clock.continuousNow()));
  test::runReady(context);
  EXPECT_EQ(processedEvents().size(), 1u);
}

TEST_F(AppCoordinatorTest, AStartCancelledWhileItWaitsKeepsTheNextStartBehindEveryStop) {
  AppState monitoring;
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  make(monitoring, false, true);
  settle();
  // Off, on (waits for the first stop), off again (cancels that start), on.
  for (bool on : {false, true, false, true}) {
    changeState([on](AppState& s) { s.recordingAutomationPreferences.monitorsMicrophoneActivity = on; });
    // Running the context after each change makes sure the start is really waiting when the next
    // change cancels it.
    test::runReady(context);
  }
  // One advance of four seconds would not do: the second stop begins its sleep only after the
  // first has ended, so it needs an advance of its own. The stops end after one and two seconds,
  // and the remaining rounds leave slack.
  for (int second = 0; second < 4; ++second) settle(1s);
  EXPECT_EQ(monitor->log, (std::vector<std::string>{"observations", "stop", "stopped", "stop", "stopped",
                                                    "observations"}))
      << "a stop overlapped another, or a stream was asked for before the stops had finished";
  EXPECT_TRUE(monitor->observe(microphone_activity::Inactive{}, clock.continuousNow()));
  test::runReady(context);
  EXPECT_EQ(processedEvents().size(), 1u);
}

// The fixture's monitor exists but is not passed to make(), so its log must stay empty while the
// preference is switched off.
TEST_F(AppCoordinatorTest, WithoutAMonitorMonitoringNeverStarts) {
  AppState monitoring;
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  make(monitoring);
  changeState([](AppState& s) { s.recordingAutomationPreferences.monitorsMicrophoneActivity = false; });
  settle(1h);
  EXPECT_TRUE(monitor->log.empty());
}

}  // namespace
}  // namespace lw
