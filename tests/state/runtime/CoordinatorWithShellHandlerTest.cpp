#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/AppCoordinator.h"
#include "state/ShellEffectHandler.h"
#include "state/runtime/CoordinatorFakes.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

// The shell handler, with a log of the effects that reached it.
class LoggedShellHandler final : public AppEffectHandling {
 public:
  void handle(const AppEffect& effect, const ServiceEventSender& send) override {
    handled.push_back(effect);
    shell.handle(effect, send);
  }

  ShellEffectHandler shell{std::make_shared<NoLifecycle>()};
  std::vector<AppEffect> handled;
};

// The real transitions behind the coordinator, with nothing but the shell handler to answer.
class CoordinatorWithShellHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the application entry builds it for an installation whose microphone is allowed.
    AppState startup;
    startup.onboarding = OnboardingState::checking;
    startup.microphonePermission = PermissionStatus::granted;
    remake(startup, nullptr);
  }

  // A coordinator of its own for the test, with an optional microphone monitor.
  void remake(AppState startup, std::shared_ptr<MicrophoneActivityMonitoring> monitor) {
    if (coordinator) coordinator->terminate();
    subscription = {};
    published.clear();
    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = handler;
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    services.microphoneStopSleeper = &clock;
    services.pairingAttemptSleeper = &clock;
    services.bootstrapSleeper = &clock;
    services.clock = &clock;
    services.newUuid = [this] {
      Uuid::Bytes bytes{};
      bytes[15] = ++uuids;
      return Uuid(bytes);
    };
    services.transitions = pureAppTransitions();
    services.microphoneActivityMonitor = std::move(monitor);
    coordinator = AppCoordinator::make(std::move(startup), std::move(services));
    subscription = coordinator->subscribe([this](const AppState& state) { published.push_back(state); });
  }

  void TearDown() override {
    coordinator->terminate();
    test::runReady(context);
    clock.advance(24h);
    test::runReady(context);
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<LoggedShellHandler> handler = std::make_shared<LoggedShellHandler>();
  std::shared_ptr<test::RecordingStores> stores = std::make_shared<test::RecordingStores>();
  std::uint8_t uuids = 0;
  std::shared_ptr<AppCoordinator> coordinator;
  AppCoordinator::Subscription subscription;
  std::vector<AppState> published;
};

TEST_F(CoordinatorWithShellHandlerTest, BootstrapSettlesWhenItsDeadlinePasses) {
  coordinator->start();
  const Uuid bootstrap = *coordinator->state().bootstrapOperation;
  EXPECT_EQ(coordinator->state().onboardingBootstrapOperation, bootstrap);
  EXPECT_EQ(handler->handled,
            (std::vector<AppEffect>{effect::RestoreConnectionFor{bootstrap},
                                    effect::RefreshNotificationAuthorizationForBootstrap{bootstrap}}));

  // The shell's answer to the notification reading comes in a pass of its own.
  test::runReady(context);
  EXPECT_EQ(coordinator->state().notificationAuthorization,
            NotificationAuthorizationState::unavailable);
  EXPECT_TRUE(coordinator->state().onboardingNotificationStatusLoaded);
  EXPECT_EQ(coordinator->state().onboarding, OnboardingState::checking);
  EXPECT_TRUE(stores->writes.empty());

  clock.advance(29s);
  test::runReady(context);
  EXPECT_EQ(coordinator->state().onboardingBootstrapOperation, bootstrap);

  clock.advance(1s);
  test::runReady(context);
  const AppState& settled = coordinator->state();
  EXPECT_FALSE(settled.bootstrapOperation);
  EXPECT_FALSE(settled.onboardingBootstrapOperation);
  EXPECT_EQ(settled.onboarding, OnboardingState::ready);
  EXPECT_TRUE(settled.onboardingMicrophoneStatusLoaded && settled.onboardingConnectionResolved);
  ASSERT_EQ(handler->handled.size(), 4u);
  EXPECT_EQ(handler->handled[2], AppEffect{effect::CancelBootstrapFor{bootstrap}});
  EXPECT_TRUE(handler->handled[3].is<effect::PrepareAdHocRecordingRuntime>());
  EXPECT_EQ(stores->writes, std::vector<std::string>{"onboarding.schemaVersion=1"});

  // Nothing is left to answer: the state stays as it is.
  const std::size_t passes = published.size();
  clock.advance(1h);
  test::runReady(context);
  EXPECT_EQ(published.size(), passes);
  EXPECT_EQ(published.back(), coordinator->state());

  // A late answer is rejected; its unchanged state is not published again.
  coordinator->send(ServiceEvent{event::BootstrapDeadlineElapsed{bootstrap}});
  EXPECT_EQ(published.size(), passes);
  EXPECT_EQ(handler->handled.size(), 4u);
}

TEST_F(CoordinatorWithShellHandlerTest, AMicrophoneReadingRepeatedWhileIdlePublishesNothing) {
  AppState monitoring;
  monitoring.connection = ConnectionState::paired;
  monitoring.permissions = PermissionsState::ready;
  monitoring.microphonePermission = PermissionStatus::granted;
  monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  // Asked before starting: a reading that changes the state raises a prompt, nothing more.
  monitoring.recordingAutomationPreferences.asksBeforeStart = true;
  auto monitor = std::make_shared<test::SlowMicrophoneMonitor>(&clock);
  remake(monitoring, monitor);
  test::runReady(context);
  ASSERT_EQ(monitor->log, std::vector<std::string>{"observations"});
  const std::size_t before = published.size();

  // The monitor repeats an unchanged reading every two seconds.
  for (int i = 0; i < 10; ++i) {
    clock.advance(2s);
    ASSERT_TRUE(monitor->observe(microphone_activity::Inactive{}, clock.continuousNow()));
    test::runReady(context);
  }
  EXPECT_EQ(published.size(), before);

  // A change is published at once, and its repetitions are not.
  const MicrophoneActivityState meeting = microphone_activity::Active{{1, "Meeting App"}};
  for (int i = 0; i < 3; ++i) {
    clock.advance(2s);
    ASSERT_TRUE(monitor->observe(meeting, clock.continuousNow()));
    test::runReady(context);
  }
  ASSERT_EQ(published.size(), before + 1);
  EXPECT_EQ(published.back().microphoneActivity, meeting);
  EXPECT_TRUE(std::holds_alternative<prompt::ConfirmStart>(published.back().recordingPrompt));
}

}  // namespace
}  // namespace lw
