/*
 * Sends user intents for connecting, recording preferences, permissions, updates and login start
 * through transitionOnUserIntent, and checks the returned state, effects and rejection. Nothing is
 * executed: effects are compared as values, in order. Several tests feed the state from one result
 * into the next call, which is how multi-step exchanges such as the automatic start opt-in are
 * followed. Whole-result comparisons also prove that no other part of the state moved.
 */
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

const ContinuousInstant kSettingsNow{500s};
// These numbers are far from numberedUuid(1), the first identifier the context hands out, so an
// identifier already in the state cannot be mistaken for a newly issued one.
const Uuid kSettingsAttempt = numberedUuid(900);
const Uuid kSettingsHeld = numberedUuid(901);

// Builds a new context for each call, so numbering starts again and the first identifier issued is
// numberedUuid(1) even in a second step.
TransitionResult settingsSend(const AppState& state, const UserIntent& intent) {
  return transitionOnUserIntent(state, intent, numberedContext(kSettingsNow));
}

// A bad address is an accepted transition, not a rejection: the prompt has to change to invalid so
// the user can correct it. Starting from a visible prompt shows that the mark replaces that state,
// and no effects are expected.
TEST(ConnectionAndSettingsIntentsTest, AnInvalidAddressOnlyMarksThePrompt) {
  AppState s;
  s.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
  for (const char* text : {"http://example.com", "https://evil%40good/", "example.com"}) {
    SCOPED_TRACE(text);
    AppState expected = s;
    expected.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
    EXPECT_EQ(settingsSend(s, intent::SaveDeploymentAndBeginPairing{text}),
              TransitionResult::accepted(expected));
  }
}

// Onboarding reports a bad address through the session instead of the connect prompt, again
// without a rejection. A valid address is refused while a deployment operation is outstanding,
// with the state unchanged.
TEST(ConnectionAndSettingsIntentsTest, OnboardingConnectRules) {
  AppState s;
  s.onboarding = OnboardingState::murmletSetup;
  const TransitionResult invalid = settingsSend(s, intent::ConnectOnboarding{"ftp://example.com"});
  EXPECT_EQ(invalid.state.session,
            SessionState{session::ActionRequired{ActionRequiredReason::deploymentInvalid}});
  EXPECT_TRUE(invalid.effects.empty());
  EXPECT_FALSE(invalid.rejection);

  s.deploymentOperation = kSettingsHeld;
  EXPECT_EQ(settingsSend(s, intent::ConnectOnboarding{"https://example.com"}),
            TransitionResult::rejected(s, TransitionRejection::invalidTransition));
}

// A stored address that doesn't parse, here because of the space in the host, is handled like a
// missing one: the user is asked for an address and no pairing starts.
TEST(ConnectionAndSettingsIntentsTest, PairingWithoutAUsableAddressOpensThePrompt) {
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>{}, std::optional<std::string>{"https://exa mple.com/"}}) {
    AppState s;
    s.deploymentURL = stored;
    AppState expected = s;
    expected.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
    EXPECT_EQ(settingsSend(s, intent::BeginPairing{}), TransitionResult::accepted(expected));
  }
}

// Both effects carry the identifier that was in pairingOperation, so it has to be read before the
// field is cleared. The order matters to the comparison: the deadline first, then the attempt.
TEST(ConnectionAndSettingsIntentsTest, CancelPairingStopsTheDeadlineAndTheAttempt) {
  AppState s;
  s.connection = ConnectionState::pairing;
  s.pairingOperation = kSettingsHeld;
  const TransitionResult r = settingsSend(s, intent::CancelPairing{});
  EXPECT_EQ(r.effects,
            (Effects{effect::CancelPairingDeadline{kSettingsHeld}, effect::CancelPairingFor{kSettingsHeld}}));
  EXPECT_EQ(r.state.connection, ConnectionState::unpaired);
  EXPECT_FALSE(r.state.pairingOperation);
}

// Turning the question off takes two steps. The first intent leaves asksBeforeStart true and opens
// a prompt with a new identifier; the preference changes once that same identifier is confirmed.
TEST(ConnectionAndSettingsIntentsTest, StartingWithoutAskingNeedsTheOptInPrompt) {
  const TransitionResult prompted = settingsSend(AppState{}, intent::SetAskBeforeStartingRecording{false});
  EXPECT_TRUE(prompted.state.recordingAutomationPreferences.asksBeforeStart);
  EXPECT_EQ(prompted.state.recordingPrompt,
            RecordingPromptState{prompt::ConfirmAutomaticStartOptIn{numberedUuid(1)}});

  // Confirming with another identifier is rejected, so an answer to an earlier prompt cannot opt
  // the user in.
  EXPECT_EQ(settingsSend(prompted.state, intent::ConfirmAutomaticStartOptIn{kSettingsAttempt}).rejection,
            TransitionRejection::invalidTransition);
  const TransitionResult declined =
      settingsSend(prompted.state, intent::DeclineAutomaticStartOptIn{numberedUuid(1)});
  // Declining leads back to the default state exactly, with no trace of the prompt.
  EXPECT_EQ(declined.state, AppState{});
  const TransitionResult confirmed =
      settingsSend(prompted.state, intent::ConfirmAutomaticStartOptIn{numberedUuid(1)});
  EXPECT_FALSE(confirmed.state.recordingAutomationPreferences.asksBeforeStart);
  EXPECT_EQ(confirmed.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  // Once opted in, repeating the request changes nothing and opens no second prompt.
  EXPECT_EQ(settingsSend(confirmed.state, intent::SetAskBeforeStartingRecording{false}),
            TransitionResult::accepted(confirmed.state));

  // An open start prompt is not replaced by the opt-in prompt; the request is rejected and the
  // pending question stays.
  AppState startPrompt;
  startPrompt.recordingPrompt = prompt::ConfirmStart{kSettingsAttempt};
  EXPECT_EQ(settingsSend(startPrompt, intent::SetAskBeforeStartingRecording{false}),
            TransitionResult::rejected(startPrompt, TransitionRejection::invalidTransition));
}

// Switching monitoring off while idle drops what depended on it: the observed activity, its cycle,
// the suppression, the prompt and the ad-hoc confirmation. The expected value is a default state
// with one preference changed, so a field left behind would fail the comparison. The pending
// microphone stop must also be cancelled through an effect, as clearing its identifier doesn't
// stop it.
TEST(ConnectionAndSettingsIntentsTest, SwitchingMonitoringOff) {
  AppState idle;
  idle.microphoneActivity = microphone_activity::Active{{1, "Meeting App"}};
  idle.microphoneActivityObservedAt = kSettingsNow;
  idle.microphoneActivityCycle = kSettingsHeld;
  idle.startPromptSuppressedCycle = kSettingsHeld;
  idle.microphoneStopOperation = kSettingsAttempt;
  idle.recordingPrompt = prompt::ConfirmStart{kSettingsAttempt};
  idle.session = session::AdHocConfirming{};
  const TransitionResult off = settingsSend(idle, intent::SetMonitorsMicrophoneActivity{false});
  AppState expected;
  expected.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
  EXPECT_EQ(off, TransitionResult::accepted(expected, {effect::CancelMicrophoneStop{kSettingsAttempt}}));

  // A system-mix recording keeps following the microphone until it stops.
  AppState recording;
  recording.session = session::Recording{{"system-mix"}};
  recording.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  recording.microphoneActivity = microphone_activity::Inactive{};
  recording.microphoneActivityObservedAt = kSettingsNow;
  recording.microphoneStopOperation = kSettingsAttempt;
  // The stop operation and the observation time survive and no cancel effect is issued, since this
  // recording still relies on them to end.
  const TransitionResult kept = settingsSend(recording, intent::SetMonitorsMicrophoneActivity{false});
  EXPECT_TRUE(kept.effects.empty());
  EXPECT_EQ(kept.state.microphoneStopOperation, kSettingsAttempt);
  EXPECT_EQ(kept.state.microphoneActivityObservedAt, kSettingsNow);
}

// With the microphone already denied, asking again leads to the settings page for that permission
// and leaves the state alone. A second notification request is refused while one is outstanding.
TEST(ConnectionAndSettingsIntentsTest, PermissionsAndUpdates) {
  AppState denied;
  denied.permissions = PermissionsState::denied;
  denied.microphonePermission = PermissionStatus::denied;
  EXPECT_EQ(settingsSend(denied, intent::RequestPermissions{}),
            TransitionResult::accepted(
                denied, {effect::OpenPermissionSettings{PermissionKind::microphone}}));

  AppState outstanding;
  outstanding.notificationOperation = kSettingsHeld;
  EXPECT_EQ(settingsSend(outstanding, intent::RequestNotificationAuthorization{}).rejection,
            TransitionRejection::invalidTransition);

  // An update must not interrupt a recording. The same installable state succeeds once the session
  // is idle, so the session alone was blocking it.
  AppState busy;
  busy.update = UpdateState::installable;
  busy.session = session::Recording{{"meeting-app"}};
  EXPECT_EQ(settingsSend(busy, intent::InstallUpdate{}),
            TransitionResult::rejected(busy, TransitionRejection::updateInstallationBlocked));
  busy.session = session::Idle{};
  EXPECT_EQ(settingsSend(busy, intent::InstallUpdate{}).effects, (Effects{effect::InstallUpdate{}}));
}

// An explicit choice clears the pending first registration, even when the choice is off. A further
// change sent on the resulting state is rejected, although it asks for the opposite value.
TEST(ConnectionAndSettingsIntentsTest, StartAtLoginSettlesTheFirstRegistration) {
  AppState s;
  s.initialLoginRegistrationPending = true;
  const TransitionResult r = settingsSend(s, intent::SetStartAtLogin{false});
  EXPECT_FALSE(r.state.initialLoginRegistrationPending);
  EXPECT_EQ(r.effects, (Effects{effect::SetStartAtLoginFor{numberedUuid(1), false}}));
  EXPECT_EQ(settingsSend(r.state, intent::SetStartAtLogin{true}).rejection,
            TransitionRejection::invalidTransition);
}

}  // namespace
}  // namespace lw
