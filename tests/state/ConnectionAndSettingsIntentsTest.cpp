#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "state/TransitionTestContext.h"
#include "state/Transitions.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::numberedContext;
using testing::numberedUuid;
using Effects = std::vector<AppEffect>;

const ContinuousInstant kNow{500s};
const Uuid kAttempt = numberedUuid(900);
const Uuid kHeld = numberedUuid(901);

TransitionResult send(const AppState& state, const UserIntent& intent) {
  return transitionOnUserIntent(state, intent, numberedContext(kNow));
}

TEST(ConnectionAndSettingsIntentsTest, AnInvalidAddressOnlyMarksThePrompt) {
  AppState s;
  s.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
  for (const char* text : {"http://example.com", "https://evil%40good/", "example.com"}) {
    SCOPED_TRACE(text);
    AppState expected = s;
    expected.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
    EXPECT_EQ(send(s, intent::SaveDeploymentAndBeginPairing{text}),
              TransitionResult::accepted(expected));
  }
}

TEST(ConnectionAndSettingsIntentsTest, OnboardingConnectRules) {
  AppState s;
  s.onboarding = OnboardingState::murmletSetup;
  const TransitionResult invalid = send(s, intent::ConnectOnboarding{"ftp://example.com"});
  EXPECT_EQ(invalid.state.session,
            SessionState{session::ActionRequired{ActionRequiredReason::deploymentInvalid}});
  EXPECT_TRUE(invalid.effects.empty());
  EXPECT_FALSE(invalid.rejection);

  s.deploymentOperation = kHeld;
  EXPECT_EQ(send(s, intent::ConnectOnboarding{"https://example.com"}),
            TransitionResult::rejected(s, TransitionRejection::invalidTransition));
}

TEST(ConnectionAndSettingsIntentsTest, PairingWithoutAUsableAddressOpensThePrompt) {
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>{}, std::optional<std::string>{"https://exa mple.com/"}}) {
    AppState s;
    s.deploymentURL = stored;
    AppState expected = s;
    expected.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
    EXPECT_EQ(send(s, intent::BeginPairing{}), TransitionResult::accepted(expected));
  }
}

TEST(ConnectionAndSettingsIntentsTest, CancelPairingStopsTheDeadlineAndTheAttempt) {
  AppState s;
  s.connection = ConnectionState::pairing;
  s.pairingOperation = kHeld;
  const TransitionResult r = send(s, intent::CancelPairing{});
  EXPECT_EQ(r.effects,
            (Effects{effect::CancelPairingDeadline{kHeld}, effect::CancelPairingFor{kHeld}}));
  EXPECT_EQ(r.state.connection, ConnectionState::unpaired);
  EXPECT_FALSE(r.state.pairingOperation);
}

TEST(ConnectionAndSettingsIntentsTest, StartingWithoutAskingNeedsTheOptInPrompt) {
  const TransitionResult prompted = send(AppState{}, intent::SetAskBeforeStartingRecording{false});
  EXPECT_TRUE(prompted.state.recordingAutomationPreferences.asksBeforeStart);
  EXPECT_EQ(prompted.state.recordingPrompt,
            RecordingPromptState{prompt::ConfirmAutomaticStartOptIn{numberedUuid(1)}});

  EXPECT_EQ(send(prompted.state, intent::ConfirmAutomaticStartOptIn{kAttempt}).rejection,
            TransitionRejection::invalidTransition);
  const TransitionResult declined =
      send(prompted.state, intent::DeclineAutomaticStartOptIn{numberedUuid(1)});
  EXPECT_EQ(declined.state, AppState{});
  const TransitionResult confirmed =
      send(prompted.state, intent::ConfirmAutomaticStartOptIn{numberedUuid(1)});
  EXPECT_FALSE(confirmed.state.recordingAutomationPreferences.asksBeforeStart);
  EXPECT_EQ(confirmed.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_EQ(send(confirmed.state, intent::SetAskBeforeStartingRecording{false}),
            TransitionResult::accepted(confirmed.state));

  AppState startPrompt;
  startPrompt.recordingPrompt = prompt::ConfirmStart{kAttempt};
  EXPECT_EQ(send(startPrompt, intent::SetAskBeforeStartingRecording{false}),
            TransitionResult::rejected(startPrompt, TransitionRejection::invalidTransition));
}

TEST(ConnectionAndSettingsIntentsTest, SwitchingMonitoringOff) {
  AppState idle;
  idle.microphoneActivity = microphone_activity::Active{{1, "Meeting App"}};
  idle.microphoneActivityObservedAt = kNow;
  idle.microphoneActivityCycle = kHeld;
  idle.startPromptSuppressedCycle = kHeld;
  idle.microphoneStopOperation = kAttempt;
  idle.recordingPrompt = prompt::ConfirmStart{kAttempt};
  idle.session = session::AdHocConfirming{};
  const TransitionResult off = send(idle, intent::SetMonitorsMicrophoneActivity{false});
  AppState expected;
  expected.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
  EXPECT_EQ(off, TransitionResult::accepted(expected, {effect::CancelMicrophoneStop{kAttempt}}));

  // A system-mix recording keeps following the microphone until it stops.
  AppState recording;
  recording.session = session::Recording{{"system-mix"}};
  recording.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  recording.microphoneActivity = microphone_activity::Inactive{};
  recording.microphoneActivityObservedAt = kNow;
  recording.microphoneStopOperation = kAttempt;
  const TransitionResult kept = send(recording, intent::SetMonitorsMicrophoneActivity{false});
  EXPECT_TRUE(kept.effects.empty());
  EXPECT_EQ(kept.state.microphoneStopOperation, kAttempt);
  EXPECT_EQ(kept.state.microphoneActivityObservedAt, kNow);
}

TEST(ConnectionAndSettingsIntentsTest, PermissionsAndUpdates) {
  AppState denied;
  denied.permissions = PermissionsState::denied;
  denied.microphonePermission = PermissionStatus::denied;
  EXPECT_EQ(send(denied, intent::RequestPermissions{}),
            TransitionResult::accepted(
                denied, {effect::OpenPermissionSettings{PermissionKind::microphone}}));

  AppState outstanding;
  outstanding.notificationOperation = kHeld;
  EXPECT_EQ(send(outstanding, intent::RequestNotificationAuthorization{}).rejection,
            TransitionRejection::invalidTransition);

  AppState busy;
  busy.update = UpdateState::installable;
  busy.session = session::Recording{{"meeting-app"}};
  EXPECT_EQ(send(busy, intent::InstallUpdate{}),
            TransitionResult::rejected(busy, TransitionRejection::updateInstallationBlocked));
  busy.session = session::Idle{};
  EXPECT_EQ(send(busy, intent::InstallUpdate{}).effects, (Effects{effect::InstallUpdate{}}));
}

TEST(ConnectionAndSettingsIntentsTest, StartAtLoginSettlesTheFirstRegistration) {
  AppState s;
  s.initialLoginRegistrationPending = true;
  const TransitionResult r = send(s, intent::SetStartAtLogin{false});
  EXPECT_FALSE(r.state.initialLoginRegistrationPending);
  EXPECT_EQ(r.effects, (Effects{effect::SetStartAtLoginFor{numberedUuid(1), false}}));
  EXPECT_EQ(send(r.state, intent::SetStartAtLogin{true}).rejection,
            TransitionRejection::invalidTransition);
}

}  // namespace
}  // namespace lw
