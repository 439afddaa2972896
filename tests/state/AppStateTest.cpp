/*
 * Pins down the value semantics of AppState: its defaults, its equality, and the small predicates
 * that derive a yes or no from several fields at once. The tests start from a default state and
 * set just the fields a rule reads, so each expectation also depends on the defaults checked in
 * the first test. Predicates are probed on both sides of their boundary, by time, by variant
 * alternative or by enum value. States are plain values here: they are copied, altered and
 * compared without any setup or teardown between tests.
 */
#include "state/AppState.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lw {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so this text has to stay a well-formed UUID.
// The tests use it wherever a state needs some attempt ID whose value does not matter.
const Uuid kAttempt = *Uuid::parse("00000000-0000-4000-8000-000000000001");

TEST(AppStateTest, DefaultValueIsTheTableOfDefaults) {
  // Value initialization gives each member its own default initializer, or an empty value where it
  // has none.
  const AppState state{};
  // Binding all members in order fails to compile when a field is added, dropped or moved.
  const auto& [connection, permissions, session, protectedWork, backgroundUploads,
               pendingBackupDeletionID, pendingFailedRecordingDeletionID, update, quit,
               permissionExplanation, deploymentConnectPrompt, trackHealth, deploymentURL,
               microphonePermission, applicationAudioPermission, startAtLogin,
               initialLoginRegistrationPending, onboarding, onboardingSchemaIsCurrent,
               onboardingMicrophoneStatusLoaded, onboardingNotificationStatusLoaded,
               onboardingConnectionResolved, onboardingBootstrapOperation,
               notificationAuthorization, notificationOperation, notificationAuthorizationDeferred,
               recordingAutomationPreferences, microphoneActivity, microphoneActivityObservedAt,
               microphoneActivityCycle, startPromptSuppressedCycle, stopPromptSuppressedCycle,
               recordingPrompt, microphoneStopOperation, localRecordingStartFailure,
               recordingOrigin, microphoneTriggeredAdHocPreparationOperation,
               activeMicrophoneRecordingTarget, recordingStartedAt, bootstrapOperation,
               connectionRestoreAwaitsKeychain, deploymentOperation, connectAfterDeploymentOperation, pairingOperation,
               permissionOperation, startAtLoginOperation, disconnectOperation,
               adHocRecordingRuntimeCapability, adHocRecordingRuntimePreparationOperation,
               associatedCapture, associatedCaptureNotice, pendingDisconnectOperation,
               localDisconnectConfirmationRequired] = state;

  EXPECT_EQ(connection, ConnectionState::unpaired);
  EXPECT_EQ(permissions, PermissionsState::unknown);
  // The alternative is wrapped in the state type so that both sides compare as whole states: the
  // same alternative and the same contents.
  EXPECT_EQ(session, SessionState{session::Idle{}});
  EXPECT_EQ(protectedWork, ProtectedWorkState::none);
  EXPECT_TRUE(backgroundUploads.empty());
  EXPECT_EQ(pendingBackupDeletionID, std::nullopt);
  EXPECT_EQ(pendingFailedRecordingDeletionID, std::nullopt);
  EXPECT_EQ(update, UpdateState::none);
  EXPECT_EQ(quit, QuitState::none);
  EXPECT_EQ(permissionExplanation, PermissionExplanationState::hidden);
  EXPECT_EQ(deploymentConnectPrompt, DeploymentConnectPromptState::hidden);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping.
  // Without them the comma between the two statuses would split the macro into three arguments.
  EXPECT_EQ(trackHealth, (RecordingHealth{TrackStatus::unknown, TrackStatus::unknown}));
  EXPECT_EQ(deploymentURL, std::nullopt);
  EXPECT_EQ(microphonePermission, PermissionStatus::notDetermined);
  EXPECT_EQ(applicationAudioPermission, PermissionStatus::notDetermined);
  EXPECT_EQ(startAtLogin, StartAtLoginStatus::disabled);
  EXPECT_FALSE(initialLoginRegistrationPending);
  // Onboarding starts out as ready even though the schema and loaded flags around it start false,
  // so the flags cannot be inferred from this value.
  EXPECT_EQ(onboarding, OnboardingState::ready);
  EXPECT_FALSE(onboardingSchemaIsCurrent);
  EXPECT_FALSE(onboardingMicrophoneStatusLoaded);
  EXPECT_FALSE(onboardingNotificationStatusLoaded);
  EXPECT_FALSE(onboardingConnectionResolved);
  EXPECT_EQ(onboardingBootstrapOperation, std::nullopt);
  EXPECT_EQ(notificationAuthorization, NotificationAuthorizationState::notDetermined);
  EXPECT_EQ(notificationOperation, std::nullopt);
  EXPECT_FALSE(notificationAuthorizationDeferred);
  // The preferences are checked member by member, so a failure names the one whose default
  // changed. Each switch starts on, and the delay starts at sixty seconds.
  EXPECT_TRUE(recordingAutomationPreferences.monitorsMicrophoneActivity);
  EXPECT_TRUE(recordingAutomationPreferences.asksBeforeStart);
  EXPECT_EQ(recordingAutomationPreferences.stopDelay, RecordingStopDelay::sixtySeconds);
  EXPECT_TRUE(recordingAutomationPreferences.asksBeforeStop);
  EXPECT_TRUE(recordingAutomationPreferences.playsNotificationSounds);
  EXPECT_TRUE(recordingAutomationPreferences.uploadsAutomatically);
  EXPECT_TRUE(recordingAutomationPreferences.keepsRecordingsOfAnyLength);
  EXPECT_EQ(microphoneActivity, MicrophoneActivityState{microphone_activity::Inactive{}});
  // The default activity is Inactive but has no observation time. That keeps "nothing observed
  // yet" apart from "observed to be quiet", which microphoneWentQuietRecently relies on.
  EXPECT_EQ(microphoneActivityObservedAt, std::nullopt);
  EXPECT_EQ(microphoneActivityCycle, std::nullopt);
  EXPECT_EQ(startPromptSuppressedCycle, std::nullopt);
  EXPECT_EQ(stopPromptSuppressedCycle, std::nullopt);
  EXPECT_EQ(recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_EQ(microphoneStopOperation, std::nullopt);
  EXPECT_EQ(localRecordingStartFailure, std::nullopt);
  EXPECT_EQ(recordingOrigin, std::nullopt);
  EXPECT_EQ(microphoneTriggeredAdHocPreparationOperation, std::nullopt);
  EXPECT_EQ(activeMicrophoneRecordingTarget, std::nullopt);
  EXPECT_EQ(recordingStartedAt, std::nullopt);
  // The checks go by bound name, so their order need not follow the declaration order. The binding
  // list above is what has to match it.
  EXPECT_FALSE(connectionRestoreAwaitsKeychain);
  EXPECT_EQ(bootstrapOperation, std::nullopt);
  EXPECT_EQ(deploymentOperation, std::nullopt);
  EXPECT_EQ(connectAfterDeploymentOperation, std::nullopt);
  EXPECT_EQ(pairingOperation, std::nullopt);
  EXPECT_EQ(permissionOperation, std::nullopt);
  EXPECT_EQ(startAtLoginOperation, std::nullopt);
  EXPECT_EQ(disconnectOperation, std::nullopt);
  EXPECT_EQ(adHocRecordingRuntimeCapability, AdHocRecordingRuntimeCapability::unavailable);
  EXPECT_EQ(adHocRecordingRuntimePreparationOperation, std::nullopt);
  EXPECT_EQ(associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
  EXPECT_EQ(associatedCaptureNotice, std::nullopt);
  EXPECT_EQ(pendingDisconnectOperation, std::nullopt);
  EXPECT_FALSE(localDisconnectConfirmationRequired);
}

// The answer is true only when the activity is Inactive and its age, now minus the observation
// instant, lies from zero to five seconds with both ends included.
TEST(AppStateTest, MicrophoneWentQuietRecentlyCountsFiveSecondsInclusive) {
  const ContinuousInstant now{1000s};
  // A default state is already Inactive, so this case isolates the missing instant: without one
  // there is no age to measure and the answer is false.
  EXPECT_FALSE(AppState{}.microphoneWentQuietRecently(now)) << "no observation instant";

  struct Case {
    const char* name;
    MicrophoneActivityState activity;
    ContinuousInstant observedAt;
    bool expected;
  };
  // With now at 1000 s, an observation at 995 s is exactly 5 s old and still counts, while one
  // nanosecond earlier does not. An observation one nanosecond ahead has a negative age and is
  // refused, so a check of the upper limit alone would not pass. The last two rows are 1 s old,
  // well inside the window, and fail purely because of their activity.
  const Case cases[] = {
      {"observed now", microphone_activity::Inactive{}, now, true},
      {"exactly 5 s ago", microphone_activity::Inactive{}, now - 5s, true},
      {"5 s and 1 ns ago", microphone_activity::Inactive{}, now - 5s - 1ns, false},
      {"1 ns in the future", microphone_activity::Inactive{}, now + 1ns, false},
      {"active", microphone_activity::Active{{1, "Meet"}}, now - 1s, false},
      {"unavailable", microphone_activity::Unavailable{}, now - 1s, false},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps the activity and instant of one row from leaking into the
    // next.
    AppState state;
    state.microphoneActivity = c.activity;
    state.microphoneActivityObservedAt = c.observedAt;
    EXPECT_EQ(state.microphoneWentQuietRecently(now), c.expected) << c.name;
  }
}

// Three things have to hold together: the session is Recording, its candidate is "system-mix", and
// the run has an owner. The owner is either a microphone target or an associated origin whose flow
// is Active.
TEST(AppStateTest, IsRecordingSystemMixNeedsTheSystemMixCandidateAndAnOwner) {
  // Builds a recording with no owner: the target and origin stay empty and the associated flow
  // stays Idle. Each case then adds only what it is testing.
  const auto recording = [](std::string id) {
    AppState state;
    state.session = session::Recording{{std::move(id)}};
    return state;
  };

  AppState microphoneTriggered = recording("system-mix");
  microphoneTriggered.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  EXPECT_TRUE(microphoneTriggered.isRecordingSystemMix());

  // The owner is the same as in the case above, so only the candidate ID can make this false.
  AppState otherCandidate = recording("meeting-room");
  otherCandidate.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  EXPECT_FALSE(otherCandidate.isRecordingSystemMix());

  AppState unowned = recording("system-mix");
  EXPECT_FALSE(unowned.isRecordingSystemMix());

  // The microphone target stays empty here, which shows that the associated origin and the Active
  // flow are enough by themselves.
  AppState associatedRun = recording("system-mix");
  associatedRun.recordingOrigin = RecordingOrigin::associated;
  associatedRun.associatedCapture = associated::Active{{"rec-12345678"}};
  EXPECT_TRUE(associatedRun.isRecordingSystemMix());

  // The session is still Recording and the origin still associated, but ownership ends as soon as
  // the flow leaves Active for Cancelling.
  associatedRun.associatedCapture = associated::Cancelling{{"rec-12345678"}, kAttempt};
  EXPECT_FALSE(associatedRun.isRecordingSystemMix());

  // An Active flow does not own the run by itself. With a manual origin the answer is false, so
  // the origin has to be checked along with the flow.
  AppState manualOrigin = recording("system-mix");
  manualOrigin.recordingOrigin = RecordingOrigin::manual;
  manualOrigin.associatedCapture = associated::Active{{"rec-12345678"}};
  EXPECT_FALSE(manualOrigin.isRecordingSystemMix());

  // The candidate and target both match, but Stopping is a different session alternative, so a
  // recording that is winding down no longer counts.
  AppState stopping;
  stopping.session = session::Stopping{{"system-mix"}};
  stopping.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  EXPECT_FALSE(stopping.isRecordingSystemMix());
}

TEST(AppStateTest, SharedPredicates) {
  AppState state;
  // Two reasons count as waiting for a pairing retry. pairingFailed does not, although it is also
  // a pairing problem, so the reason has to be compared and not just the ActionRequired
  // alternative.
  state.session = session::ActionRequired{ActionRequiredReason::pairingRetryRequired};
  EXPECT_TRUE(state.awaitsPairingRetry());
  state.session =
      session::ActionRequired{ActionRequiredReason::pairingCredentialPersistenceUnavailable};
  EXPECT_TRUE(state.awaitsPairingRetry());
  state.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
  EXPECT_FALSE(state.awaitsPairingRetry());
  state.session = session::Idle{};
  EXPECT_FALSE(state.awaitsPairingRetry());

  // The outer braces build the plan and the inner ones the meeting recommendation it holds.
  const AssociatedRecordingPlan plan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};
  const AssociatedCaptureActive active{"rec-12345678"};
  // At rest means more than Idle: the blocked recovery and the four late reconciliation outcomes
  // minus none of their siblings would be easy to misjudge, so each has its own row.
  // CreateOutcomeUnknown and CancelledLocally are not at rest, despite sounding like end points.
  const std::pair<AssociatedCaptureFlow, bool> flows[] = {
      {associated::Idle{}, true},
      {associated::LoadingContext{kAttempt}, false},
      {associated::Selecting{}, false},
      {associated::Confirming{plan}, false},
      {associated::Preparing{plan, kAttempt}, false},
      {associated::CreateOutcomeUnknown{plan, kAttempt}, false},
      {associated::Active{active}, false},
      {associated::Cancelling{active, kAttempt}, false},
      {associated::CancellationRejected{active}, false},
      {associated::CancellationUnknown{active, kAttempt}, false},
      {associated::CancelledLocally{active}, false},
      {associated::ClaimTruthUnknown{active}, false},
      {associated::CreateRecoveryBlocked{}, true},
      {associated::LateCreateReconciliationPending{}, true},
      {associated::LateCreateReconciliationRejected{}, true},
      {associated::LateCreateReconciliationUnknown{}, true},
  };
  // The variant index is printed on failure and equals the position of the alternative in the
  // variant type, which identifies the failing flow.
  for (const auto& [flow, atRest] : flows) EXPECT_EQ(isAtRest(flow), atRest) << flow.index();

  // Walking the full list means that a state added to it is expected to refuse capture until it is
  // named here. Capture is also allowed while application audio evidence is still awaited, not
  // just when ready.
  for (PermissionsState permissions : kAllPermissionsStates) {
    const bool expected = permissions == PermissionsState::awaitingApplicationAudioEvidence ||
                          permissions == PermissionsState::ready;
    EXPECT_EQ(allowsCapture(permissions), expected) << static_cast<int>(permissions);
  }
}

// Each pair below differs in one detail, so an equality operator that skipped that detail would
// make the pair equal and fail the test.
TEST(AppStateTest, EqualityLeavesNoFieldOut) {
  AppState a;
  a.microphoneActivityObservedAt = ContinuousInstant{10s};
  AppState b = a;
  EXPECT_EQ(a, b);
  // One nanosecond is enough to make two states differ, so the instant must not be rounded when it
  // is compared.
  b.microphoneActivityObservedAt = ContinuousInstant{10s + 1ns};
  EXPECT_NE(a, b);

  AppState rows;
  rows.backgroundUploads = {{.recordingID = "a"}, {.recordingID = "b"}};
  AppState swapped;
  swapped.backgroundUploads = {{.recordingID = "b"}, {.recordingID = "a"}};
  // The same two rows in another order make a different state, because row order is part of the
  // value.
  EXPECT_NE(rows, swapped);

  // Copies share their rows, yet a write through one never shows in another.
  AppState written = rows;
  written.backgroundUploads[0].phase = BackgroundUploadWork::Phase::uploadFailed;
  // Taken between the two writes, this copy has the first change but must not receive the second.
  // Its row 1 therefore still reads uploading below.
  const AppState later = written;
  written.backgroundUploads[1].phase = BackgroundUploadWork::Phase::backupRetained;
  // The rows were built from an ID alone, so uploading is the default phase, and seeing it here
  // means that the write to the copy left the source untouched.
  EXPECT_EQ(rows.backgroundUploads[0].phase, BackgroundUploadWork::Phase::uploading);
  EXPECT_EQ(later.backgroundUploads[1].phase, BackgroundUploadWork::Phase::uploading);
  EXPECT_NE(written, rows);

  AppState claimed;
  // Both states hold the same alternative and candidate, so the comparison has to reach the claim
  // state nested inside.
  claimed.session = session::Claiming{{"c"}, ClaimState::requested};
  AppState approved;
  approved.session = session::Claiming{{"c"}, ClaimState::approved};
  EXPECT_NE(claimed, approved);

  AppState labelled;
  labelled.microphoneActivity = microphone_activity::Active{{1, "Meet"}};
  AppState unlabelled;
  // An absent label differs from a present one even when the number beside it is the same.
  unlabelled.microphoneActivity = microphone_activity::Active{{1, std::nullopt}};
  EXPECT_NE(labelled, unlabelled);
}

TEST(AppStateTest, StopDelayFromRawSeconds) {
  // Values that match no delay give nullopt instead of being rounded to a neighbour: 45 is not
  // raised to 60, and the sign of -60 is not dropped.
  EXPECT_EQ(recordingStopDelayFromSeconds(45), std::nullopt);
  EXPECT_EQ(recordingStopDelayFromSeconds(-60), std::nullopt);
  EXPECT_EQ(recordingStopDelayFromSeconds(600), RecordingStopDelay::tenMinutes);
  // Converting a delay to seconds and back must return the same delay, which also requires that no
  // two listed delays share a number of seconds.
  for (RecordingStopDelay delay : kAllRecordingStopDelays) {
    EXPECT_EQ(recordingStopDelayFromSeconds(seconds(delay)), delay) << seconds(delay);
  }
  // Zero is a real delay, so callers have to test for nullopt and not for 0 to detect an unknown
  // value.
  EXPECT_EQ(seconds(RecordingStopDelay::immediate), 0);
  EXPECT_EQ(seconds(RecordingStopDelay::threeMinutes), 180);
}

TEST(AppStateTest, PromptAttemptIdentifiesTheShowing) {
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(attempt(prompt::ConfirmStop{kAttempt}), kAttempt);
  EXPECT_EQ(attempt(prompt::None{}), std::nullopt);
  // A prompt's identity is its kind together with its attempt. The first pair differs only in the
  // attempt, the second only in the kind, and both must be unequal.
  EXPECT_NE(RecordingPromptState{prompt::ConfirmStop{kAttempt}},
            RecordingPromptState{prompt::ConfirmStop{other}});
  EXPECT_NE(RecordingPromptState{prompt::ConfirmStop{kAttempt}},
            RecordingPromptState{prompt::ConfirmStart{kAttempt}});
}

}  // namespace
}  // namespace lw
