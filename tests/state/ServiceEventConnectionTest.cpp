// Bootstrap, deployment address, pairing, disconnect and the loss of the device session.

#include <gtest/gtest.h>

#include "state/IntentAvailability.h"
#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;

const Uuid kBootstrap = numberedUuid(700);
const Uuid kConnectionOperation = numberedUuid(701);
const Uuid kPendingRequest = numberedUuid(702);
const std::string kConnectionAddress = "https://lumen.example";

bool available(const UserIntent& intent, const AppState& state) {
  return isIntentAvailable(intent, state, ContinuousInstant{});
}

// Start-up state: onboarding checking, one recording waiting to be uploaded.
AppState launching() {
  AppState s;
  s.onboarding = OnboardingState::checking;
  s.backgroundUploads = {backgroundRow("rec-1", Phase::uploadPending)};
  return s;
}

TEST(ServiceEventConnectionTest, BootstrapAnsweredInFull) {
  TransitionResult r = onEvent(launching(), event::BootstrapStarted{kBootstrap});
  EXPECT_EQ(r.effects, (Effects{effect::ScheduleBootstrapDeadline{kBootstrap}}));
  EXPECT_EQ(r.state.bootstrapOperation, kBootstrap);
  EXPECT_EQ(r.state.onboardingBootstrapOperation, kBootstrap);

  r = onEvent(r.state, event::DeploymentRestoredFor{kBootstrap, kConnectionAddress});
  EXPECT_EQ(r.state.deploymentURL, kConnectionAddress);
  r = onEvent(r.state, event::StartAtLoginStatusChangedForBootstrap{kBootstrap,
                                                                    StartAtLoginStatus::enabled});
  EXPECT_EQ(r.state.startAtLogin, StartAtLoginStatus::enabled);
  EXPECT_TRUE(r.effects.empty());

  r = onEvent(r.state, event::ConnectionRestoredFor{kBootstrap, "https://ignored.example"});
  EXPECT_EQ(r.state.connection, ConnectionState::paired);
  EXPECT_EQ(r.state.bootstrapOperation, std::nullopt);
  EXPECT_EQ(r.state.deploymentURL, kConnectionAddress);
  // Paired: the waiting recording goes up and the ad-hoc runtime is prepared.
  EXPECT_EQ(r.effects, (Effects{effect::UploadClosedRecording{"rec-1"},
                                effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::uploading);
  EXPECT_EQ(r.state.onboarding, OnboardingState::checking);

  r = onEvent(r.state, event::PermissionStatusChangedForBootstrap{
                           kBootstrap, PermissionStatus::granted, PermissionStatus::granted});
  EXPECT_EQ(r.state.permissions, PermissionsState::ready);
  EXPECT_EQ(r.state.onboarding, OnboardingState::checking);
  r = onEvent(r.state, event::NotificationAuthorizationChangedForBootstrap{
                           kBootstrap, NotificationAuthorizationState::authorized});
  EXPECT_EQ(r.state.onboarding, OnboardingState::ready);
  EXPECT_EQ(r.state.onboardingBootstrapOperation, std::nullopt);

  // Everything answered: the deadline finds nothing left to do.
  EXPECT_EQ(onEvent(r.state, event::BootstrapDeadlineElapsed{kBootstrap}), refused(r.state));
}

TEST(ServiceEventConnectionTest, BootstrapEndedByItsDeadline) {
  TransitionResult r = onEvent(launching(), event::BootstrapStarted{kBootstrap});
  r = onEvent(r.state, event::PermissionStatusChangedForBootstrap{
                           kBootstrap, PermissionStatus::notDetermined,
                           PermissionStatus::notDetermined});
  const AppState waiting = r.state;

  r = onEvent(waiting, event::BootstrapDeadlineElapsed{kBootstrap});
  // The restore never answered: it is called off. Unpaired, nothing is uploaded.
  EXPECT_EQ(r.effects, (Effects{effect::CancelBootstrapFor{kBootstrap},
                                effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_EQ(r.state.bootstrapOperation, std::nullopt);
  EXPECT_EQ(r.state.onboardingBootstrapOperation, std::nullopt);
  EXPECT_EQ(r.state.onboarding, OnboardingState::microphoneSetup);
  EXPECT_EQ(r.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::uploadPending);
  // The late answers of the bootstrap are stale.
  EXPECT_EQ(onEvent(r.state, event::ConnectionRestoredFor{kBootstrap, kConnectionAddress}),
            refused(r.state));
  EXPECT_EQ(onEvent(r.state, event::NotificationAuthorizationChangedForBootstrap{
                                 kBootstrap, NotificationAuthorizationState::denied}),
            refused(r.state));

  // After the restore answered, the deadline only settles onboarding.
  AppState restored = onEvent(waiting, event::ConnectionRestoreAbsentFor{kBootstrap}).state;
  r = onEvent(restored, event::BootstrapDeadlineElapsed{kBootstrap});
  EXPECT_EQ(r.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));

  // A deadline whose id is only the restore's is not the bootstrap's.
  AppState mismatched = waiting;
  mismatched.onboardingBootstrapOperation = kConnectionOperation;
  EXPECT_EQ(onEvent(mismatched, event::BootstrapDeadlineElapsed{kBootstrap}),
            refused(mismatched));
}

TEST(ServiceEventConnectionTest, RestoreOutcomes) {
  AppState bootstrapping = launching();
  bootstrapping.bootstrapOperation = kBootstrap;

  const TransitionResult unavailable =
      onEvent(bootstrapping, event::ConnectionRestoreUnavailableFor{kBootstrap});
  EXPECT_EQ(unavailable.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(unavailable.state.session, SessionState{session::Idle{}});
  EXPECT_EQ(onEvent(bootstrapping, event::ConnectionRevokedForBootstrap{kBootstrap}).state.connection,
            ConnectionState::revoked);
  EXPECT_EQ(
      onEvent(bootstrapping, event::AuthenticationRequiredForBootstrap{kBootstrap}).state.connection,
      ConnectionState::authRequired);

  AppState paired = bootstrapping;
  paired.connection = ConnectionState::paired;
  EXPECT_EQ(onEvent(paired, event::ConnectionRestoredFor{kBootstrap, kConnectionAddress}), refused(paired));

  const AppState unpaired;
  EXPECT_EQ(onEvent(unpaired, event::ConnectionRestoreUnavailable{}).state.session,
            SessionState{session::ActionRequired{Reason::serviceUnavailable}});
  EXPECT_EQ(onEvent(unpaired, event::ConnectionRestoreAbsent{}), TransitionResult::accepted(unpaired));
  EXPECT_EQ(onEvent(unpaired, event::ConnectionRestored{}).state.connection,
            ConnectionState::paired);
}

// The credential waits for the locked keyring: the launch goes on as if the restore had answered
// (onboarding settles, the ad-hoc runtime is prepared, so meetings are noticed and recorded), and
// the restore stays open, its deadline included, until the keyring's answer connects.
TEST(ServiceEventConnectionTest, ARestoreWaitingForTheKeyringLetsTheLaunchGoOnAndStaysOpen) {
  AppState launch = launching();
  appendBackgroundUpload(launch.backgroundUploads, backgroundRow("rec-keyring", Phase::uploadAwaitingKeychain));
  TransitionResult r = onEvent(launch, event::BootstrapStarted{kBootstrap});
  r = onEvent(r.state, event::PermissionStatusChangedForBootstrap{kBootstrap, PermissionStatus::granted,
                                                                  PermissionStatus::granted});
  r = onEvent(r.state, event::ConnectionRestoreAwaitsKeychainFor{kBootstrap});
  EXPECT_TRUE(r.state.connectionRestoreAwaitsKeychain);
  EXPECT_EQ(r.state.bootstrapOperation, kBootstrap);
  EXPECT_EQ(r.state.connection, ConnectionState::unpaired);
  EXPECT_TRUE(r.state.onboardingConnectionResolved);
  EXPECT_EQ(r.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_FALSE(available(intent::BeginPairing{}, r.state));
  // Said once: a second word changes nothing.
  EXPECT_EQ(onEvent(r.state, event::ConnectionRestoreAwaitsKeychainFor{kBootstrap}), refused(r.state));
  EXPECT_EQ(onEvent(r.state, event::ConnectionRestoreAwaitsKeychainFor{kConnectionOperation}),
            refused(r.state));
  const AppState waiting = r.state;

  // The deadline settles onboarding but calls nothing off.
  r = onEvent(waiting, event::BootstrapDeadlineElapsed{kBootstrap});
  EXPECT_EQ(r.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_EQ(r.state.onboarding, OnboardingState::ready);
  EXPECT_EQ(r.state.bootstrapOperation, kBootstrap);
  EXPECT_TRUE(r.state.connectionRestoreAwaitsKeychain);

  // The keyring answers: each answer of the restore ends the wait.
  const TransitionResult restored = onEvent(r.state, event::ConnectionRestoredFor{kBootstrap, kConnectionAddress});
  EXPECT_EQ(restored.state.connection, ConnectionState::paired);
  EXPECT_FALSE(restored.state.connectionRestoreAwaitsKeychain);
  // The keyring answered: the recording that waited for it goes first.
  EXPECT_EQ(restored.effects, (Effects{effect::UploadClosedRecording{"rec-keyring"},
                                       effect::UploadClosedRecording{"rec-1"},
                                       effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_EQ(restored.state.backgroundUploads[0].phase, Phase::uploading);
  EXPECT_EQ(restored.state.backgroundUploads[1].phase, Phase::uploading);
  for (const ServiceEvent& answer : {ServiceEvent{event::ConnectionRestoreAbsentFor{kBootstrap}},
                                     ServiceEvent{event::ConnectionRestoreUnavailableFor{kBootstrap}},
                                     ServiceEvent{event::ConnectionRevokedForBootstrap{kBootstrap}},
                                     ServiceEvent{event::AuthenticationRequiredForBootstrap{kBootstrap}}}) {
    const TransitionResult answered = onEvent(waiting, answer);
    EXPECT_FALSE(answered.state.connectionRestoreAwaitsKeychain);
    EXPECT_EQ(answered.state.bootstrapOperation, std::nullopt);
  }
  // A restore that is no longer the bootstrap's waits for nothing.
  AppState stale = launching();
  stale.bootstrapOperation = kBootstrap;
  stale.connection = ConnectionState::paired;
  EXPECT_EQ(onEvent(stale, event::ConnectionRestoreAwaitsKeychainFor{kBootstrap}), refused(stale));
}

TEST(ServiceEventConnectionTest, SavedAddressGoesOnToPairingWhenAsked) {
  AppState saving;
  saving.deploymentOperation = kConnectionOperation;
  saving.connectAfterDeploymentOperation = kConnectionOperation;
  saving.deploymentConnectPrompt = DeploymentConnectPromptState::saving;

  const TransitionResult connected =
      onEvent(saving, event::DeploymentConfiguredFor{kConnectionOperation, kConnectionAddress});
  const Uuid pairing = numberedUuid(1);
  EXPECT_EQ(connected.effects,
            (Effects{effect::BeginPairingFor{pairing}, effect::SchedulePairingDeadline{pairing}}));
  EXPECT_EQ(connected.state.connection, ConnectionState::pairing);
  EXPECT_EQ(connected.state.pairingOperation, pairing);
  EXPECT_EQ(connected.state.deploymentURL, kConnectionAddress);
  EXPECT_EQ(connected.state.deploymentOperation, std::nullopt);
  EXPECT_EQ(connected.state.connectAfterDeploymentOperation, std::nullopt);
  EXPECT_EQ(connected.state.deploymentConnectPrompt, DeploymentConnectPromptState::hidden);

  const TransitionResult refusedAddress = onEvent(saving, event::DeploymentRejectedFor{kConnectionOperation});
  EXPECT_EQ(refusedAddress.state.deploymentConnectPrompt, DeploymentConnectPromptState::invalid);
  EXPECT_EQ(refusedAddress.state.session, SessionState{session::Idle{}});

  AppState plainSave;
  plainSave.deploymentOperation = kConnectionOperation;
  const TransitionResult saved =
      onEvent(plainSave, event::DeploymentConfiguredFor{kConnectionOperation, kConnectionAddress});
  EXPECT_TRUE(saved.effects.empty());
  EXPECT_EQ(saved.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(onEvent(plainSave, event::DeploymentRejectedFor{kConnectionOperation}).state.session,
            SessionState{session::ActionRequired{Reason::deploymentInvalid}});

  // An address being saved wins over the one the bootstrap restores or another window reports.
  plainSave.bootstrapOperation = kBootstrap;
  EXPECT_EQ(onEvent(plainSave, event::DeploymentRestoredFor{kBootstrap, "https://old.example"}),
            refused(plainSave));
  EXPECT_EQ(onEvent(plainSave, event::DeploymentConfigured{"https://old.example"}),
            refused(plainSave));
}

TEST(ServiceEventConnectionTest, RefusedAddressLeavesARunningRecordingStoppable) {
  // An address may be saved while unpaired and a local recording runs.
  AppState s = microphoneRecording();
  s.connection = ConnectionState::unpaired;
  s.deploymentOperation = kConnectionOperation;

  const TransitionResult r = onEvent(s, event::DeploymentRejectedFor{kConnectionOperation});
  EXPECT_EQ(r.state.session, SessionState{session::Recording{kSystemMix}});
  EXPECT_EQ(r.state.deploymentOperation, std::nullopt);
  EXPECT_TRUE(available(intent::StopRecording{}, r.state));
  EXPECT_TRUE(available(intent::SaveDeployment{kConnectionAddress}, r.state));
}

TEST(ServiceEventConnectionTest, PairingSucceededEffectsInOrder) {
  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kConnectionOperation;
  pairing.backgroundUploads = {backgroundRow("a", Phase::uploadPending),
                               backgroundRow("b", Phase::uploadFailed),
                               backgroundRow("c", Phase::uploadPending)};

  for (const bool sounds : {true, false}) {
    SCOPED_TRACE(sounds);
    pairing.recordingAutomationPreferences.playsNotificationSounds = sounds;
    const TransitionResult r = onEvent(pairing, event::PairingSucceededFor{kConnectionOperation});
    EXPECT_EQ(r.effects,
              (Effects{effect::CancelPairingDeadline{kConnectionOperation},
                       effect::DeliverRecordingNotification{
                           RecordingNotificationKind::pairingSucceeded, sounds},
                       effect::UploadClosedRecording{"a"}, effect::UploadClosedRecording{"c"},
                       effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
    EXPECT_EQ(r.state.connection, ConnectionState::paired);
    EXPECT_EQ(r.state.pairingOperation, std::nullopt);
    EXPECT_TRUE(r.state.onboardingConnectionResolved);
  }
}

TEST(ServiceEventConnectionTest, PairingFailures) {
  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kConnectionOperation;

  const TransitionResult denied =
      onEvent(pairing, event::PairingFailedFor{kConnectionOperation, Reason::pairingDenied});
  EXPECT_EQ(denied.state.session, SessionState{session::ActionRequired{Reason::pairingDenied}});
  EXPECT_EQ(denied.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(denied.effects, (Effects{effect::CancelPairingDeadline{kConnectionOperation}}));

  // The deadline calls the sign-in off rather than the timer that just fired.
  const TransitionResult late = onEvent(pairing, event::PairingDeadlineElapsed{kConnectionOperation});
  EXPECT_EQ(late.effects, (Effects{effect::CancelPairingFor{kConnectionOperation}}));
  EXPECT_EQ(late.state.session, SessionState{session::ActionRequired{Reason::pairingFailed}});
  EXPECT_EQ(onEvent(late.state, event::PairingSucceededFor{kConnectionOperation}), refused(late.state));

  EXPECT_EQ(onEvent(pairing, event::PairingCredentialPersistenceRetryRequiredFor{kConnectionOperation})
                .state.session,
            SessionState{session::ActionRequired{Reason::pairingCredentialPersistenceUnavailable}});

  // An unusable sign-in callback is reported only while nothing else is going on.
  AppState quiet;
  quiet.connection = ConnectionState::revoked;
  EXPECT_EQ(onEvent(quiet, event::PairingCallbackUnusable{}).state.session,
            SessionState{session::ActionRequired{Reason::pairingCallbackUnusable}});
  AppState busy = quiet;
  busy.protectedWork = ProtectedWorkState::protected_;
  EXPECT_EQ(onEvent(busy, event::PairingCallbackUnusable{}), refused(busy));
  const AppState paired = readyState();
  EXPECT_EQ(onEvent(paired, event::PairingCallbackUnusable{}), refused(paired));
}

AppState disconnecting() {
  AppState s = readyState();
  s.connection = ConnectionState::disconnecting;
  s.pendingDisconnectOperation = kPendingRequest;
  s.disconnectOperation = kConnectionOperation;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  return s;
}

TEST(ServiceEventConnectionTest, DisconnectAnswers) {
  const TransitionResult done = onEvent(disconnecting(), event::DisconnectSucceededFor{kConnectionOperation});
  EXPECT_EQ(done.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(done.state.pendingDisconnectOperation, std::nullopt);
  EXPECT_EQ(done.effects, (Effects{effect::InvalidateAdHocRecordingRuntime{},
                                   effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  // The request's own id is not an attempt's.
  EXPECT_EQ(onEvent(disconnecting(), event::DisconnectSucceededFor{kPendingRequest}),
            refused(disconnecting()));

  const TransitionResult retry =
      onEvent(disconnecting(), event::DisconnectRetryRequiredFor{kConnectionOperation});
  EXPECT_EQ(retry.state.pendingDisconnectOperation, kPendingRequest);
  EXPECT_EQ(retry.state.disconnectOperation, std::nullopt);
  EXPECT_EQ(retry.state.connection, ConnectionState::paired);
  EXPECT_EQ(retry.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_TRUE(available(intent::RetryDisconnect{}, retry.state));
  // A late answer after the failure finds the connection paired again.
  EXPECT_EQ(onEvent(retry.state, event::DisconnectSucceededFor{kConnectionOperation}), refused(retry.state));

  const TransitionResult uncertain =
      onEvent(disconnecting(), event::DisconnectFailedFor{kConnectionOperation, true});
  EXPECT_EQ(uncertain.state.session,
            SessionState{session::ActionRequired{Reason::disconnectRetryRequired}});
  // The server may have acted: the request is kept for the offered retry, the attempt is over.
  EXPECT_EQ(uncertain.state.pendingDisconnectOperation, kPendingRequest);
  EXPECT_EQ(uncertain.state.disconnectOperation, std::nullopt);
  EXPECT_TRUE(available(intent::RetryDisconnect{}, uncertain.state));
  const TransitionResult definite =
      onEvent(disconnecting(), event::DisconnectFailedFor{kConnectionOperation, false});
  EXPECT_EQ(definite.state.pendingDisconnectOperation, std::nullopt);

  AppState local = disconnecting();
  local.pendingDisconnectOperation.reset();
  local.session = session::ActionRequired{Reason::localDisconnectFailed};
  const TransitionResult locally = onEvent(local, event::LocalDisconnectSucceededFor{kConnectionOperation});
  EXPECT_EQ(locally.state.connection, ConnectionState::unpaired);
  EXPECT_EQ(locally.state.session, SessionState{session::Idle{}});
}

// Whatever ended the attempt, the user can go on: retry or disconnect locally while paired,
// and pair again or save an address once the connection is gone.
TEST(ServiceEventConnectionTest, GenericAnswersToADisconnectLeaveTheUserAWayOn) {
  const TransitionResult unknown =
      onEvent(disconnecting(), event::UnknownExternalOutcome{UnknownOperation::disconnect});
  EXPECT_EQ(unknown.state.connection, ConnectionState::paired);
  EXPECT_EQ(unknown.state.pendingDisconnectOperation, kPendingRequest);
  EXPECT_TRUE(available(intent::RetryDisconnect{}, unknown.state));
  EXPECT_TRUE(available(intent::RequestLocalDisconnect{}, unknown.state));
  EXPECT_EQ(unknown.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));

  const TransitionResult unavailable =
      onEvent(disconnecting(), event::ServiceUnavailable{UnavailableOperation::disconnect});
  EXPECT_EQ(unavailable.state.connection, ConnectionState::paired);
  EXPECT_EQ(unavailable.state.pendingDisconnectOperation, std::nullopt);
  EXPECT_EQ(unavailable.state.disconnectOperation, std::nullopt);
  EXPECT_TRUE(available(intent::Disconnect{}, unavailable.state));

  // Later the session is revoked: pairing and saving an address are open again.
  const AppState revoked = onEvent(unknown.state, event::ConnectionRevoked{}).state;
  EXPECT_TRUE(available(intent::SaveDeployment{kConnectionAddress}, revoked));
  EXPECT_TRUE(available(intent::BeginPairing{}, revoked));

  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kConnectionOperation;
  for (const ServiceEvent& answer :
       {ServiceEvent{event::ServiceUnavailable{UnavailableOperation::pairing}},
        ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::pairing}}}) {
    const TransitionResult r = onEvent(pairing, answer);
    EXPECT_EQ(r.state.pairingOperation, std::nullopt);
    EXPECT_TRUE(available(intent::SaveDeployment{kConnectionAddress}, r.state));
    EXPECT_TRUE(available(intent::BeginPairing{}, r.state));
  }
}

TEST(ServiceEventConnectionTest, LossDuringADisconnectEndsIt) {
  for (const ServiceEvent& loss :
       {ServiceEvent{event::ConnectionRevoked{}}, ServiceEvent{event::AuthenticationRequired{}}}) {
    const TransitionResult r = onEvent(disconnecting(), loss);
    EXPECT_NE(r.state.connection, ConnectionState::disconnecting);
    EXPECT_EQ(r.state.disconnectOperation, std::nullopt);
    EXPECT_EQ(r.state.pendingDisconnectOperation, std::nullopt);
    // The runtime the disconnect invalidated is prepared again.
    EXPECT_EQ(r.effects, (Effects{effect::InvalidateAdHocRecordingRuntime{},
                                  effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
    EXPECT_TRUE(available(intent::BeginPairing{}, r.state));
    EXPECT_TRUE(available(intent::SaveDeployment{kConnectionAddress}, r.state));
    EXPECT_EQ(onEvent(r.state, event::DisconnectSucceededFor{kConnectionOperation}), refused(r.state));
  }
  EXPECT_EQ(onEvent(disconnecting(), event::AuthenticationRequired{}).state.connection,
            ConnectionState::authRequired);

  // A retry kept for later, or a local-disconnect question, no longer applies either.
  AppState waitingForRetry = readyState();
  waitingForRetry.pendingDisconnectOperation = kPendingRequest;
  waitingForRetry.localDisconnectConfirmationRequired = true;
  waitingForRetry.session = session::ActionRequired{Reason::disconnectRetryRequired};
  const TransitionResult revoked = onEvent(waitingForRetry, event::ConnectionRevoked{});
  EXPECT_EQ(revoked.state.pendingDisconnectOperation, std::nullopt);
  EXPECT_FALSE(revoked.state.localDisconnectConfirmationRequired);
  EXPECT_TRUE(revoked.effects.empty());
  EXPECT_TRUE(available(intent::BeginPairing{}, revoked.state));
}

TEST(ServiceEventConnectionTest, LossDuringASignInLetsItFinish) {
  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kConnectionOperation;
  const TransitionResult r = onEvent(pairing, event::ConnectionRevoked{});
  EXPECT_EQ(r, TransitionResult::accepted(pairing));
  EXPECT_EQ(onEvent(r.state, event::PairingSucceededFor{kConnectionOperation}).state.connection,
            ConnectionState::paired);
}

TEST(ServiceEventConnectionTest, LossWindsDownAnAssociatedCapture) {
  // Without an associated capture only the connection changes; an ad-hoc recording goes on.
  const AppState adHoc = microphoneRecording();
  const TransitionResult plain = onEvent(adHoc, event::ConnectionRevoked{});
  AppState expected = adHoc;
  expected.connection = ConnectionState::revoked;
  EXPECT_EQ(plain, TransitionResult::accepted(expected));

  AppState associated = readyState();
  associated.session = session::Recording{kSystemMix};
  associated.recordingOrigin = RecordingOrigin::associated;
  associated.associatedCapture = associated::Active{{"srv-1"}};
  associated.microphoneStopOperation = kConnectionOperation;
  const TransitionResult r = onEvent(associated, event::AuthenticationRequired{});
  EXPECT_EQ(r.state.connection, ConnectionState::authRequired);
  EXPECT_EQ(r.state.session, SessionState{session::Stopping{kSystemMix}});
  EXPECT_EQ(r.state.associatedCapture, AssociatedCaptureFlow{associated::ClaimTruthUnknown{{"srv-1"}}});
  EXPECT_EQ(r.effects,
            (Effects{effect::CancelMicrophoneStop{kConnectionOperation}, effect::StopAssociatedHeartbeat{"srv-1"},
                     effect::StopRecording{}, effect::InvalidateAdHocRecordingRuntime{},
                     effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));

  // An ad-hoc preparation is called off first.
  AppState preparing = readyState();
  preparing.session = session::AdHocPreparing{{}, kConnectionOperation};
  preparing.associatedCapture = associated::LateCreateReconciliationPending{};
  const TransitionResult cancelled = onEvent(preparing, event::ConnectionRevoked{});
  ASSERT_FALSE(cancelled.effects.empty());
  EXPECT_EQ(cancelled.effects.front(), AppEffect{effect::CancelAdHocRecording{kConnectionOperation}});
  EXPECT_EQ(cancelled.state.session, SessionState{session::Idle{}});
}

}  // namespace
}  // namespace lw
