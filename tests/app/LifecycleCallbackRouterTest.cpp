#include "app/LifecycleCallbackRouter.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "state/AppCoordinator.h"
#include "state/ExternalURLHandling.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using D = PairingCallbackDiagnostic;

class RecordedDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  void record(PairingCallbackDiagnostic diagnostic) override { recorded.push_back(diagnostic); }
  std::vector<PairingCallbackDiagnostic> recorded;
};

class URLHandler final : public AppEffectHandling, public ExternalURLHandling {
 public:
  void handle(const AppEffect&, const ServiceEventSender&) override {}
  void handleExternalURL(const std::string& url, const ServiceEventSender&) override { urls.push_back(url); }
  std::vector<std::string> urls;
};

class NoStores final : public RecordingAutomationPreferencesStoring, public OnboardingSchemaStoring {
 public:
  RecordingAutomationPreferences load() const override { return {}; }
  void save(const RecordingAutomationPreferences&) override {}
  bool isOnboardingComplete() const override { return true; }
  void markOnboardingComplete() override {}
  bool notificationAuthorizationDeferred() const override { return false; }
  void setNotificationAuthorizationDeferred(bool) override {}
};

std::string callback(int n) {
  return "lumenwarden-companion://oauth/callback?state=s" + std::to_string(n) + "&code=c" + std::to_string(n);
}

class LifecycleCallbackRouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppCoordinator> makeCoordinator() {
    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = handler;
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    services.microphoneStopSleeper = &clock;
    services.pairingAttemptSleeper = &clock;
    services.bootstrapSleeper = &clock;
    services.clock = &clock;
    services.newUuid = [] { return Uuid(); };
    services.transitions.onUserIntent = [](const AppState& s, const UserIntent&, const TransitionContext&) {
      return TransitionResult::accepted(s);
    };
    services.transitions.onServiceEvent = [](const AppState& s, const ServiceEvent&, const TransitionContext&) {
      return TransitionResult::accepted(s);
    };
    AppState startup;
    startup.onboarding = OnboardingState::checking;
    return AppCoordinator::make(startup, std::move(services));
  }

  void TearDown() override {
    if (coordinator) coordinator->terminate();
    test::runReady(context);
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<URLHandler> handler = std::make_shared<URLHandler>();
  std::shared_ptr<NoStores> stores = std::make_shared<NoStores>();
  std::shared_ptr<RecordedDiagnostics> diagnostics = std::make_shared<RecordedDiagnostics>();
  LifecycleCallbackRouter router{diagnostics};
  std::shared_ptr<AppCoordinator> coordinator;
};

TEST_F(LifecycleCallbackRouterTest, RoutesEachURLByItsSchemeAndShape) {
  coordinator = makeCoordinator();
  router.attach(coordinator);
  struct Case {
    std::string url;
    bool handedOver;
    std::vector<D> recorded;
  };
  const std::vector<Case> cases = {
      {"LUMENWARDEN-COMPANION://OAUTH/callback?state=a&code=b", true, {D::lifecycleCallbackReceived}},
      // Not a sign-in callback (the path differs in case), yet of the scheme: handed over as is.
      {"lumenwarden-companion://oauth/CALLBACK?state=a", true, {D::lifecycleCallbackReceived}},
      {"https://oauth/callback?state=a&code=b", false,
       {D::lifecycleCallbackReceived, D::lifecycleCallbackRejectedRoute}},
      {"other-app://oauth/callback", false, {D::lifecycleCallbackReceived, D::lifecycleCallbackRejectedRoute}},
      {"no scheme at all", false, {D::lifecycleCallbackReceived, D::lifecycleCallbackRejectedRoute}},
      {"", false, {D::lifecycleCallbackReceived, D::lifecycleCallbackRejectedRoute}},
  };
  for (const Case& c : cases) {
    handler->urls.clear();
    diagnostics->recorded.clear();
    router.route(c.url);
    EXPECT_EQ(handler->urls, c.handedOver ? std::vector{c.url} : std::vector<std::string>{}) << c.url;
    EXPECT_EQ(diagnostics->recorded, c.recorded) << c.url;
  }
}

TEST_F(LifecycleCallbackRouterTest, TheLastFourCallbacksAreRecognisedAgain) {
  coordinator = makeCoordinator();
  router.attach(coordinator);
  router.route(callback(1));
  // The same callback twice, as launch argument and as hand-over: it reaches the handler once.
  router.routeHandedOverText(callback(1));
  EXPECT_EQ(handler->urls, std::vector{callback(1)});
  EXPECT_EQ(diagnostics->recorded.back(), D::lifecycleCallbackDuplicateIgnored);

  for (int n = 2; n <= 4; ++n) router.route(callback(n));
  router.route(callback(1));  // still among the last four
  EXPECT_EQ(handler->urls.size(), 4u);
  router.route(callback(5));  // pushes out the first
  router.route(callback(1));
  EXPECT_EQ(handler->urls.back(), callback(1));
  router.route(callback(3));  // still among the last four
  EXPECT_EQ(handler->urls.back(), callback(1));
}

TEST_F(LifecycleCallbackRouterTest, CallbacksWaitForTheCoordinatorAtMostFour) {
  for (int n = 1; n <= 6; ++n) router.route(callback(n));
  router.route("lumenwarden-companion://settings");  // not a callback: refused, never queued
  router.drainPendingCallbacks();                     // no coordinator yet: nothing happens
  EXPECT_TRUE(handler->urls.empty());
  EXPECT_EQ(diagnostics->recorded.back(), D::lifecycleCallbackRejectedRoute);

  diagnostics->recorded.clear();
  coordinator = makeCoordinator();
  router.attach(coordinator);
  EXPECT_EQ(handler->urls, (std::vector{callback(3), callback(4), callback(5), callback(6)}));
  EXPECT_EQ(diagnostics->recorded, std::vector<D>(4, D::lifecycleCallbackDrained));

  diagnostics->recorded.clear();
  router.drainPendingCallbacks();
  EXPECT_TRUE(diagnostics->recorded.empty());
  router.route("lumenwarden-companion://settings");
  EXPECT_EQ(handler->urls.back(), "lumenwarden-companion://settings");
}

TEST_F(LifecycleCallbackRouterTest, AfterTerminationCallbacksAreDroppedButStillRemembered) {
  coordinator = makeCoordinator();
  router.attach(coordinator);
  coordinator->terminate();
  router.route(callback(1));
  EXPECT_TRUE(handler->urls.empty());
  EXPECT_EQ(diagnostics->recorded, std::vector{D::lifecycleCallbackReceived});
  router.route(callback(1));
  EXPECT_EQ(diagnostics->recorded.back(), D::lifecycleCallbackDuplicateIgnored);
}

TEST_F(LifecycleCallbackRouterTest, HandedOverTextThatIsNoURLIsOnlyRecordedAsRefused) {
  coordinator = makeCoordinator();
  router.attach(coordinator);
  for (std::optional<std::string_view> text : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                               std::optional<std::string_view>{"lumenwarden-companion://oauth/callback x"},
                                               std::optional<std::string_view>{"just words"}}) {
    diagnostics->recorded.clear();
    router.routeHandedOverText(text);
    EXPECT_EQ(diagnostics->recorded, std::vector{D::lifecycleCallbackRejectedRoute});
  }
  EXPECT_TRUE(handler->urls.empty());
}

}  // namespace
}  // namespace lw
