// A recording's life as the services report it: start, stop, the closed recording, its transfer
// in the session, a safe quit, and the notifications on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "state/IntentAvailability.h"
#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const Uuid kRecordingEventOperation = numberedUuid(600);
const WallDate kWallNow{1'700'000'000s};
const WallDate kStartedAt{1'699'999'000s};

AppState adHocPreparing() {
  AppState s = readyState();
  s.session = session::AdHocPreparing{{}, kRecordingEventOperation};
  return s;
}

TEST(ServiceEventRecordingTest, AdHocRecordingStarts) {
  AppState triggered = adHocPreparing();
  triggered.microphoneTriggeredAdHocPreparationOperation = kRecordingEventOperation;
  const TransitionResult automatic =
      onEvent(triggered, event::AdHocRecordingStartedFor{kRecordingEventOperation}, {}, kWallNow);
  AppState expected = triggered;
  expected.session = session::Recording{kSystemMix};
  expected.trackHealth = {TrackStatus::healthy, TrackStatus::healthy};
  expected.protectedWork = ProtectedWorkState::protected_;
  expected.recordingOrigin = RecordingOrigin::automatic;
  expected.microphoneTriggeredAdHocPreparationOperation.reset();
  expected.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  expected.recordingStartedAt = kWallNow;
  expected.microphoneActivityCycle = numberedUuid(1);
  EXPECT_EQ(automatic,
            TransitionResult::accepted(
                expected, {effect::DeliverRecordingNotification{RecordingNotificationKind::started,
                                                                true}}));

  const TransitionResult manual = onEvent(adHocPreparing(), event::AdHocRecordingStartedFor{kRecordingEventOperation});
  EXPECT_EQ(manual.state.recordingOrigin, RecordingOrigin::manual);
  EXPECT_EQ(manual.state.activeMicrophoneRecordingTarget, FixedSystemCaptureTarget::globalMix);

  AppState lostRuntime = adHocPreparing();
  lostRuntime.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  EXPECT_EQ(onEvent(lostRuntime, event::AdHocRecordingStartedFor{kRecordingEventOperation}), refused(lostRuntime));
  // Permissions that changed while the start was under way do not hide the running capture.
  for (const PermissionsState changed : {PermissionsState::requesting, PermissionsState::denied}) {
    AppState s = adHocPreparing();
    s.permissions = changed;
    const TransitionResult started = onEvent(s, event::AdHocRecordingStartedFor{kRecordingEventOperation});
    EXPECT_EQ(started.state.session, SessionState{session::Recording{kSystemMix}});
    EXPECT_TRUE(
        isIntentAvailable(intent::StopRecording{}, started.state, ContinuousInstant{}));
  }
}

TEST(ServiceEventRecordingTest, AdHocPreparationFailsAndTheRuntimeComesAndGoes) {
  AppState s = adHocPreparing();
  s.microphoneTriggeredAdHocPreparationOperation = numberedUuid(601);
  const TransitionResult r = onEvent(
      s, event::AdHocRecordingPreparationFailedFor{kRecordingEventOperation,
                                                   LocalRecordingStartFailure::storageUnavailable});
  EXPECT_EQ(r.state.session, SessionState{session::ActionRequired{Reason::recordingFailed}});
  EXPECT_EQ(r.state.localRecordingStartFailure, LocalRecordingStartFailure::storageUnavailable);
  // Another preparation's id is left alone.
  EXPECT_EQ(r.state.microphoneTriggeredAdHocPreparationOperation, numberedUuid(601));

  AppState preparing;
  preparing.adHocRecordingRuntimePreparationOperation = kRecordingEventOperation;
  const AppState prepared =
      onEvent(preparing, event::AdHocRecordingRuntimePreparedFor{kRecordingEventOperation}).state;
  EXPECT_EQ(prepared.adHocRecordingRuntimeCapability, AdHocRecordingRuntimeCapability::prepared);
  EXPECT_EQ(prepared.adHocRecordingRuntimePreparationOperation, std::nullopt);
  const AppState unavailable =
      onEvent(preparing, event::AdHocRecordingRuntimeUnavailableFor{kRecordingEventOperation}).state;
  EXPECT_EQ(unavailable, AppState{});
}

TEST(ServiceEventRecordingTest, ClaimPath) {
  const RecordingCandidate candidate{"meeting-app"};
  AppState requested = readyState();
  requested.session = session::Claiming{candidate, ClaimState::requested};

  EXPECT_EQ(onEvent(requested, event::RecordingStarted{}), refused(requested));
  const TransitionResult approved = onEvent(requested, event::ClaimSucceeded{});
  EXPECT_EQ(approved.effects, (Effects{effect::BeginRecording{candidate}}));
  EXPECT_EQ(onEvent(approved.state, event::ClaimSucceeded{}), refused(approved.state));

  const TransitionResult started = onEvent(approved.state, event::RecordingStarted{}, {}, kWallNow);
  EXPECT_EQ(started.state.session, SessionState{session::Recording{candidate}});
  EXPECT_EQ(started.state.recordingOrigin, RecordingOrigin::claimed);
  EXPECT_EQ(started.state.recordingStartedAt, kWallNow);
  EXPECT_EQ(started.state.protectedWork, ProtectedWorkState::protected_);
  EXPECT_TRUE(started.effects.empty());

  EXPECT_EQ(onEvent(requested, event::ClaimFailed{}).state.session,
            SessionState{session::ActionRequired{Reason::claimFailed}});
  EXPECT_EQ(onEvent(approved.state, event::RecordingStartFailed{}).state.session,
            SessionState{session::ActionRequired{Reason::recordingFailed}});
}

TEST(ServiceEventRecordingTest, MicrophoneStopDeadline) {
  const ContinuousInstant quietSince{100s};
  AppState s = microphoneRecording();
  s.microphoneStopOperation = kRecordingEventOperation;
  s.microphoneActivityObservedAt = quietSince;
  const event::MicrophoneStopDelayElapsed elapsed{kRecordingEventOperation};

  AppState onlyCleared = s;
  onlyCleared.microphoneStopOperation.reset();
  // Quiet for longer than the moment of grace: the microphone was taken again meanwhile.
  EXPECT_EQ(onEvent(s, elapsed, quietSince + 6s), TransitionResult::accepted(onlyCleared));
  AppState activeAgain = s;
  activeAgain.microphoneActivity = microphone_activity::Active{};
  AppState activeCleared = activeAgain;
  activeCleared.microphoneStopOperation.reset();
  EXPECT_EQ(onEvent(activeAgain, elapsed, quietSince), TransitionResult::accepted(activeCleared));

  const TransitionResult asked = onEvent(s, elapsed, quietSince + 5s);
  EXPECT_EQ(asked.state.recordingPrompt, RecordingPromptState{prompt::ConfirmStop{numberedUuid(1)}});
  EXPECT_TRUE(asked.effects.empty());

  s.recordingAutomationPreferences.asksBeforeStop = false;
  const TransitionResult stopped = onEvent(s, elapsed, quietSince + 5s);
  EXPECT_EQ(stopped.state.session, SessionState{session::Stopping{kSystemMix}});
  EXPECT_EQ(stopped.effects, (Effects{effect::StopRecording{}}));

  AppState claimed = s;
  claimed.activeMicrophoneRecordingTarget.reset();
  claimed.recordingOrigin = RecordingOrigin::claimed;
  EXPECT_EQ(onEvent(claimed, elapsed, quietSince), refused(claimed));
}

AppState stopping(AppState s = microphoneRecording()) {
  s.session = session::Stopping{kSystemMix};
  s.recordingStartedAt = kStartedAt;
  s.microphoneStopOperation = kRecordingEventOperation;
  return s;
}

const AppEffect kStoppedWithSound =
    effect::DeliverRecordingNotification{RecordingNotificationKind::stopped, true};

TEST(ServiceEventRecordingTest, StoppedRecordingIsHandedToTheUploadSide) {
  const TransitionResult r = onEvent(stopping(), event::RecordingStopped{});
  EXPECT_EQ(r.effects, (Effects{effect::UploadProtectedWork{}, kStoppedWithSound}));
  EXPECT_EQ(r.state.session, SessionState{session::Uploading{0}});
  EXPECT_EQ(r.state.microphoneStopOperation, std::nullopt);
  EXPECT_EQ(r.state.activeMicrophoneRecordingTarget, std::nullopt);
  EXPECT_EQ(r.state.recordingStartedAt, std::nullopt);
  EXPECT_EQ(r.state.recordingOrigin, std::nullopt);

  // A claimed recording gets no stop notification.
  AppState claimed = stopping();
  claimed.activeMicrophoneRecordingTarget.reset();
  EXPECT_EQ(onEvent(claimed, event::RecordingStopped{}).effects,
            (Effects{effect::UploadProtectedWork{}}));
  EXPECT_EQ(onEvent(readyState(), event::RecordingStopped{}), refused(readyState()));
}

TEST(ServiceEventRecordingTest, StoppedAssociatedCaptureEndsByItsCancellation) {
  const AssociatedCaptureActive active{"srv-1"};
  struct Case {
    AssociatedCaptureFlow flow;
    AssociatedCaptureFlow after;
    std::optional<Reason> reason;  // absent: handed to the upload side
  };
  const Case cases[] = {
      {associated::Active{active}, associated::Idle{}, std::nullopt},
      {associated::ClaimTruthUnknown{active}, associated::Idle{}, std::nullopt},
      {associated::Cancelling{active, kRecordingEventOperation},
       associated::Cancelling{active, kRecordingEventOperation},
       Reason::associatedCancellationUnknown},
      {associated::CancellationRejected{active}, associated::Idle{},
       Reason::associatedCancellationRejected},
      {associated::CancellationUnknown{active, kRecordingEventOperation}, associated::Idle{},
       Reason::associatedCancellationUnknown},
      {associated::CancelledLocally{active}, associated::Idle{}, Reason::associatedCancelledLocally},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow.index());
    AppState s = stopping();
    s.activeMicrophoneRecordingTarget.reset();
    s.recordingOrigin = RecordingOrigin::associated;
    s.associatedCapture = c.flow;
    s.quit = QuitState::safeStopping;
    const TransitionResult r = onEvent(s, event::RecordingStopped{});
    EXPECT_EQ(r.state.associatedCapture, c.after);
    if (c.reason) {
      EXPECT_EQ(r.state.session, SessionState{session::ActionRequired{*c.reason}});
      EXPECT_TRUE(r.effects.empty());
      // Nothing more will run for it: the quit is given back to the user instead of waiting.
      EXPECT_EQ(r.state.quit, QuitState::none);
    } else {
      EXPECT_EQ(r.state.session, SessionState{session::Uploading{0}});
      EXPECT_EQ(r.effects, (Effects{effect::UploadProtectedWork{}}));
      EXPECT_EQ(r.state.quit, QuitState::safeStopping);
    }
  }
}

TEST(ServiceEventRecordingTest, ClosedRecordingsBecomeBackgroundRows) {
  BackgroundUploadWork fresh = backgroundRow("rec-9", Phase::uploading);
  fresh.startedAt = kStartedAt;

  const TransitionResult ready = onEvent(stopping(), event::ClosedRecordingReadyForUpload{"rec-9"});
  EXPECT_EQ(ready.effects, (Effects{effect::UploadClosedRecording{"rec-9"}, kStoppedWithSound}));
  EXPECT_EQ(ready.state.backgroundUploads, BackgroundUploadRows{fresh});
  EXPECT_EQ(ready.state.session, SessionState{session::Idle{}});
  EXPECT_EQ(ready.state.protectedWork, ProtectedWorkState::protected_);

  AppState offline = stopping();
  offline.connection = ConnectionState::revoked;
  const TransitionResult waiting = onEvent(offline, event::ClosedRecordingReadyForUpload{"rec-9"});
  fresh.phase = Phase::uploadPending;
  EXPECT_EQ(waiting.state.backgroundUploads, BackgroundUploadRows{fresh});
  EXPECT_EQ(waiting.effects, (Effects{kStoppedWithSound}));

  // A row the recording already has keeps its phase; only a missing start time is filled in.
  AppState known = stopping();
  known.backgroundUploads = {backgroundRow("other", Phase::uploadPending),
                             backgroundRow("rec-9", Phase::uploadFailed)};
  const TransitionResult kept = onEvent(known, event::ClosedRecordingReadyForUpload{"rec-9"});
  EXPECT_EQ(kept.effects, (Effects{kStoppedWithSound}));
  EXPECT_EQ(kept.state.backgroundUploads[1].phase, Phase::uploadFailed);
  EXPECT_EQ(kept.state.backgroundUploads[1].startedAt, kStartedAt);
  EXPECT_EQ(kept.state.backgroundUploads.size(), 2u);
  known.backgroundUploads[1].phase = Phase::uploadPending;
  EXPECT_EQ(onEvent(known, event::ClosedRecordingReadyForUpload{"rec-9"}).effects,
            (Effects{effect::UploadClosedRecording{"rec-9"}, kStoppedWithSound}));

  known.backgroundUploads[1].phase = Phase::uploading;
  const TransitionResult blocked = onEvent(known, event::ClosedRecordingPolicyFailed{"rec-9"});
  EXPECT_EQ(blocked.state.backgroundUploads.size(), 2u);
  EXPECT_EQ(blocked.state.backgroundUploads[1].phase, Phase::recoveryBlocked);
  EXPECT_EQ(blocked.state.backgroundUploads[1].actionErrorCode, "local_cleanup_failed");
  const TransitionResult newBlocked = onEvent(stopping(), event::ClosedRecordingPolicyFailed{"rec-9"});
  BackgroundUploadWork blockedRow = backgroundRow("rec-9", Phase::recoveryBlocked);
  blockedRow.startedAt = kStartedAt;
  blockedRow.actionErrorCode = "local_cleanup_failed";
  EXPECT_EQ(newBlocked.state.backgroundUploads, BackgroundUploadRows{blockedRow});

  const TransitionResult discarded = onEvent(known, event::ClosedRecordingDiscarded{"rec-9"});
  EXPECT_EQ(discarded.state.backgroundUploads,
            BackgroundUploadRows{backgroundRow("other", Phase::uploadPending)});
  EXPECT_EQ(discarded.effects, (Effects{kStoppedWithSound}));

  EXPECT_EQ(onEvent(stopping(), event::ClosedRecordingReadyForUpload{""}), refused(stopping()));
  EXPECT_EQ(onEvent(readyState(), event::ClosedRecordingReadyForUpload{"rec-9"}),
            refused(readyState()));
}

TEST(ServiceEventRecordingTest, SafeQuitEndsOnlyOnceTheRecordingIsSafe) {
  AppState quitting = stopping();
  quitting.quit = QuitState::safeStopping;

  // Closed in the spool: the application ends at once, the recording waits for the next launch.
  const TransitionResult closed = onEvent(quitting, event::ClosedRecordingReadyForUpload{"rec-9"});
  EXPECT_EQ(closed.effects, (Effects{kStoppedWithSound, effect::TerminateApplication{}}));
  EXPECT_TRUE(closed.state.backgroundUploads.empty());
  EXPECT_EQ(closed.state.quit, QuitState::none);

  // Handed to the upload side: the application ends once the recording is finalized.
  TransitionResult r = onEvent(quitting, event::RecordingStopped{});
  for (const ServiceEvent& step : {ServiceEvent{event::UploadProgress{60}},
                                   ServiceEvent{event::UploadSucceeded{}}}) {
    r = onEvent(r.state, step);
    EXPECT_EQ(std::count(r.effects.begin(), r.effects.end(), AppEffect{effect::TerminateApplication{}}),
              0);
  }
  EXPECT_EQ(r.effects, (Effects{effect::FinalizeRecording{}}));
  r = onEvent(r.state, event::FinalizationSucceeded{});
  EXPECT_EQ(r.effects, (Effects{uploadSucceededNotification(), effect::TerminateApplication{}}));
  EXPECT_EQ(r.state.session, SessionState{session::Idle{}});
  EXPECT_EQ(r.state.trackHealth, (RecordingHealth{TrackStatus::unknown, TrackStatus::unknown}));

  // A failed finalization keeps the application open with the failure shown.
  AppState finalizing = readyState();
  finalizing.session = session::Finalizing{};
  finalizing.quit = QuitState::confirmationRequired;
  const TransitionResult failed = onEvent(finalizing, event::FinalizationFailed{});
  EXPECT_EQ(failed.state.quit, QuitState::none);
  EXPECT_EQ(failed.effects, (Effects{uploadFailedNotification()}));
}

// A failed transfer keeps the application open with the failure shown: the safe quit that waited
// for it is over, and quitting again ends the application.
TEST(ServiceEventRecordingTest, AFailedTransferGivesTheWaitingQuitBack) {
  const SessionState uploading = session::Uploading{20};
  const SessionState finalizing = session::Finalizing{};
  const struct {
    SessionState session;
    ServiceEvent failure;
  } cases[] = {
      {uploading, event::UploadFailed{}},
      {uploading, event::UploadAuthenticationRevoked{}},
      {uploading, event::UploadAuthenticationRequired{}},
      {uploading, event::UnknownExternalOutcome{UnknownOperation::upload}},
      {uploading, event::ServiceUnavailable{UnavailableOperation::upload}},
      {finalizing, event::FinalizationFailed{}},
      {finalizing, event::FinalizationAuthenticationRevoked{}},
      {finalizing, event::FinalizationAuthenticationRequired{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.index());
    AppState quitting = readyState();
    quitting.session = c.session;
    quitting.quit = QuitState::safeStopping;
    const TransitionResult failed = onEvent(quitting, c.failure);
    ASSERT_FALSE(failed.rejection);
    EXPECT_EQ(failed.state.quit, QuitState::none);
    const TransitionResult again =
        transitionOnUserIntent(failed.state, intent::RequestQuit{}, numberedContext());
    EXPECT_EQ(again.effects, (Effects{effect::TerminateApplication{}}));
  }
}

// The user confirms quitting while a recording runs: the recording is stopped first, and the
// application ends only once the stopped recording is safe in the spool.
TEST(ServiceEventRecordingTest, QuitConfirmedDuringARecordingWaitsForTheStop) {
  TransitionResult r =
      transitionOnUserIntent(microphoneRecording(), intent::RequestQuit{}, numberedContext());
  EXPECT_EQ(r.state.quit, QuitState::confirmationRequired);
  r = transitionOnUserIntent(r.state, intent::ConfirmQuit{}, numberedContext());
  EXPECT_EQ(r.effects, (Effects{effect::StopRecording{}}));
  EXPECT_EQ(r.state.session, SessionState{session::Stopping{kSystemMix}});

  // Reports that do not end the stop leave the application running.
  const TransitionResult late = onEvent(r.state, event::TrackFailed{AudioTrack::system});
  EXPECT_EQ(late, refused(r.state));
  r = onEvent(r.state, event::ClosedRecordingReadyForUpload{"rec-9"});
  EXPECT_EQ(r.effects, (Effects{kStoppedWithSound, effect::TerminateApplication{}}));
}

TEST(ServiceEventRecordingTest, UploadProgressStaysWithinBounds) {
  AppState uploading = readyState();
  uploading.session = session::Uploading{10};
  EXPECT_EQ(onEvent(uploading, event::UploadProgress{100}).state.session,
            SessionState{session::Uploading{100}});
  EXPECT_EQ(onEvent(uploading, event::UploadProgress{101}), refused(uploading));
  EXPECT_EQ(onEvent(uploading, event::UploadProgress{-1}), refused(uploading));
  AppState finalizing = readyState();
  finalizing.session = session::Finalizing{};
  EXPECT_EQ(onEvent(finalizing, event::UploadProgress{50}), refused(finalizing));
}

// The failure that lost the connection is reported once, after everything the loss asks for.
TEST(ServiceEventRecordingTest, AuthenticationLossNotifiesTheUploadFailureOnce) {
  AppState associatedRunning = readyState();
  associatedRunning.session = session::Recording{kSystemMix};
  associatedRunning.recordingOrigin = RecordingOrigin::associated;
  associatedRunning.associatedCapture = associated::Active{{"srv-1"}};
  associatedRunning.backgroundUploads = {backgroundRow("rec-1", Phase::uploading),
                                         backgroundRow("rec-2", Phase::finalizing)};
  AppState sessionUploading = readyState();
  sessionUploading.session = session::Uploading{30};
  AppState sessionFinalizing = readyState();
  sessionFinalizing.session = session::Finalizing{};

  struct Case {
    const char* name;
    AppState state;
    ServiceEvent event;
    ConnectionState connection;
  };
  const Case cases[] = {
      {"row upload revoked", associatedRunning, event::UploadAuthenticationRevokedFor{"rec-1"},
       ConnectionState::revoked},
      {"row finalization needs sign-in", associatedRunning,
       event::FinalizationAuthenticationRequiredFor{"rec-2"}, ConnectionState::authRequired},
      {"session upload needs sign-in", sessionUploading, event::UploadAuthenticationRequired{},
       ConnectionState::authRequired},
      {"session finalization revoked", sessionFinalizing,
       event::FinalizationAuthenticationRevoked{}, ConnectionState::revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransitionResult r = onEvent(c.state, c.event);
    ASSERT_EQ(r.rejection, std::nullopt);
    EXPECT_EQ(r.state.connection, c.connection);
    EXPECT_EQ(std::count(r.effects.begin(), r.effects.end(), uploadFailedNotification()), 1);
    EXPECT_EQ(r.effects.back(), uploadFailedNotification());
  }

  // With no associated capture the loss itself asks for nothing.
  AppState row = readyState();
  row.backgroundUploads = {backgroundRow("rec-1", Phase::finalizing)};
  const TransitionResult r = onEvent(row, event::FinalizationAuthenticationRevokedFor{"rec-1"});
  EXPECT_EQ(r.effects, (Effects{uploadFailedNotification()}));
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::finalizationFailed);
  EXPECT_EQ(r.state.connection, ConnectionState::revoked);
  // Already revoked: still the nested loss and the one notification.
  AppState alreadyRevoked = row;
  alreadyRevoked.connection = ConnectionState::revoked;
  EXPECT_EQ(onEvent(alreadyRevoked, event::FinalizationAuthenticationRevokedFor{"rec-1"}).effects,
            (Effects{uploadFailedNotification()}));
  EXPECT_EQ(onEvent(sessionUploading, event::UploadAuthenticationRequired{}).state.session,
            SessionState{session::ActionRequired{Reason::uploadFailed}});
}

// Which notifications play a sound: the user's preference decides for pairing, start and stop;
// a successful upload is always silent and a failed one always heard.
TEST(ServiceEventRecordingTest, NotificationSounds) {
  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kRecordingEventOperation;
  AppState finalizing = readyState();
  finalizing.session = session::Finalizing{};
  AppState uploading = readyState();
  uploading.session = session::Uploading{0};
  AppState rowFinalizing = readyState();
  rowFinalizing.backgroundUploads = {backgroundRow("rec-1", Phase::finalizing)};

  struct Case {
    RecordingNotificationKind kind;
    AppState state;
    ServiceEvent event;
    std::optional<bool> fixedSound;  // absent: the preference
    std::string recordingID{};       // the closed recording's row the notification is about
  };
  const Case cases[] = {
      {RecordingNotificationKind::pairingSucceeded, pairing, event::PairingSucceededFor{kRecordingEventOperation},
       std::nullopt},
      {RecordingNotificationKind::started, adHocPreparing(), event::AdHocRecordingStartedFor{kRecordingEventOperation},
       std::nullopt},
      {RecordingNotificationKind::stopped, stopping(), event::RecordingStopped{}, std::nullopt},
      {RecordingNotificationKind::stopped, stopping(), event::ClosedRecordingDiscarded{"rec-1"},
       std::nullopt},
      {RecordingNotificationKind::uploadSucceeded, finalizing, event::FinalizationSucceeded{}, false},
      {RecordingNotificationKind::uploadSucceeded, rowFinalizing,
       event::FinalizationSucceededFor{"rec-1"}, false, "rec-1"},
      {RecordingNotificationKind::uploadFailed, uploading, event::UploadFailed{}, true},
      {RecordingNotificationKind::uploadFailed, finalizing, event::FinalizationFailed{}, true},
      {RecordingNotificationKind::uploadFailed, rowFinalizing, event::FinalizationFailedFor{"rec-1"},
       true, "rec-1"},
  };
  for (const Case& c : cases) {
    for (const bool preference : {true, false}) {
      SCOPED_TRACE(::testing::Message() << int(c.kind) << " preference " << preference);
      AppState s = c.state;
      s.recordingAutomationPreferences.playsNotificationSounds = preference;
      const TransitionResult r = onEvent(s, c.event);
      const AppEffect expected =
          effect::DeliverRecordingNotification{c.kind, c.fixedSound.value_or(preference), c.recordingID};
      EXPECT_EQ(std::count(r.effects.begin(), r.effects.end(), expected), 1);
    }
  }
}

}  // namespace
}  // namespace lw
