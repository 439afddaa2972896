// The associated capture runtime's answers: context, start, heartbeat, cancellation and the
// recovery of creates whose outcome stayed open.

#include <gtest/gtest.h>

#include <chrono>

#include "state/IntentAvailability.h"
#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The operation id shared by the waiting flow and its answers. An answer is meant for the flow
// only when the two ids agree.
const Uuid kAssociatedOperation = numberedUuid(800);
const AssociatedCaptureActive kAssociatedActive{"srv-1"};
const AssociatedRecordingPlan kAssociatedPlan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};

// Puts a flow and a session on top of the ready state, so a test names only the two values that
// decide how an associated event is answered. The session is idle unless given.
AppState flowState(AssociatedCaptureFlow flow, SessionState session = session::Idle{}) {
  AppState s = readyState();
  s.associatedCapture = std::move(flow);
  s.session = std::move(session);
  return s;
}

// Follows one capture from loading its context to a started recording, and checks at each step the
// answers that fail, arrive too late or leave the outcome open.
TEST(ServiceEventAssociatedCaptureTest, ContextAndStart) {
  const MeetingContextResponse context{kAssociatedPlan.recommendation, {}};
  const AppState loading = flowState(associated::LoadingContext{kAssociatedOperation});
  EXPECT_EQ(onEvent(loading, event::AssociatedMeetingContextResolvedFor{kAssociatedOperation, context})
                .state.associatedCapture,
            AssociatedCaptureFlow{associated::Selecting{context}});
  // The same answer that was accepted above is refused once the connection is revoked, although
  // its operation id still matches.
  AppState offline = loading;
  offline.connection = ConnectionState::revoked;
  EXPECT_EQ(onEvent(offline, event::AssociatedMeetingContextResolvedFor{kAssociatedOperation, context}),
            refused(offline));
  // The trailing true reports an unknown outcome, which selects the claimOutcomeUnknown notice.
  // The flow returns to idle, so the user may begin again.
  const TransitionResult failed =
      onEvent(loading, event::AssociatedMeetingContextFailedFor{kAssociatedOperation, true});
  EXPECT_EQ(failed.state.associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
  EXPECT_EQ(failed.state.associatedCaptureNotice, AssociatedCaptureNotice::claimOutcomeUnknown);

  const AppState preparing = flowState(associated::Preparing{kAssociatedPlan, kAssociatedOperation});
  // A recognisable wall time, passed in to show that recordingStartedAt comes from the caller's
  // clock.
  const WallDate now{5'000s};
  const TransitionResult started =
      onEvent(preparing, event::AssociatedRecordingStartedFor{kAssociatedOperation, kAssociatedActive}, {}, now);
  // Starting from a copy of the input means that the comparison also covers every field not listed
  // here: a start that touched anything else would fail.
  AppState expected = preparing;
  expected.associatedCapture = associated::Active{kAssociatedActive};
  expected.session = session::Recording{kSystemMix};
  expected.trackHealth = {TrackStatus::healthy, TrackStatus::healthy};
  expected.protectedWork = ProtectedWorkState::protected_;
  expected.recordingStartedAt = now;
  expected.recordingOrigin = RecordingOrigin::associated;
  // Starting opens a new microphone activity cycle with a freshly numbered id.
  expected.microphoneActivityCycle = numberedUuid(1);
  EXPECT_EQ(started, TransitionResult::accepted(expected));
  // A repeated start report is refused. The flow is already active and no longer waits for this
  // operation, so the running recording is not begun a second time.
  EXPECT_EQ(onEvent(started.state, event::AssociatedRecordingStartedFor{kAssociatedOperation, kAssociatedActive}),
            refused(started.state));

  // A preparation that is known to have failed, marked by false, gives a plain start failure and
  // not the unknown outcome.
  EXPECT_EQ(onEvent(preparing, event::AssociatedRecordingPreparationFailedFor{kAssociatedOperation, false})
                .state.associatedCaptureNotice,
            AssociatedCaptureNotice::recordingStartFailed);
  // When nobody knows whether the server created the recording, the flow keeps the plan and the
  // operation id, the user is asked to act, and the work counts as protected.
  const TransitionResult open = onEvent(preparing, event::AssociatedCreateOutcomeUnknownFor{kAssociatedOperation});
  EXPECT_EQ(open.state.associatedCapture,
            (AssociatedCaptureFlow{associated::CreateOutcomeUnknown{kAssociatedPlan, kAssociatedOperation}}));
  EXPECT_EQ(open.state.session,
            SessionState{session::ActionRequired{Reason::associatedCreateOutcomeUnknown}});
  EXPECT_EQ(open.state.protectedWork, ProtectedWorkState::protected_);
}

TEST(ServiceEventAssociatedCaptureTest, FailedHeartbeatStopsTheRecording) {
  // Losing the heartbeat means the claim can no longer be confirmed. The flow records that doubt
  // and the capture is stopped, with the heartbeat ended before the recording.
  const AppState s = flowState(associated::Active{kAssociatedActive}, session::Recording{kSystemMix});
  const TransitionResult r = onEvent(s, event::AssociatedHeartbeatFailedFor{"srv-1", false});
  EXPECT_EQ(r.state.associatedCapture, AssociatedCaptureFlow{associated::ClaimTruthUnknown{kAssociatedActive}});
  EXPECT_EQ(r.state.session, SessionState{session::Stopping{kSystemMix}});
  EXPECT_EQ(r.effects, (Effects{effect::StopAssociatedHeartbeat{"srv-1"}, effect::StopRecording{}}));
  // A heartbeat failure for another recording id does not concern this capture and is refused.
  EXPECT_EQ(onEvent(s, event::AssociatedHeartbeatFailedFor{"srv-2", true}), refused(s));
  // Once the session is stopping, a further heartbeat failure is refused, so the stop is not
  // issued twice.
  const AppState alreadyStopping =
      flowState(associated::Active{kAssociatedActive}, session::Stopping{kSystemMix});
  EXPECT_EQ(onEvent(alreadyStopping, event::AssociatedHeartbeatFailedFor{"srv-1", true}),
            refused(alreadyStopping));
}

TEST(ServiceEventAssociatedCaptureTest, CancellationAnswersBySession) {
  // Every case starts from this flow. The answers carry both its recording id and its operation
  // id, and only the session differs from case to case.
  const associated::Cancelling cancelling{kAssociatedActive, kAssociatedOperation};
  const SessionState recording = session::Recording{kSystemMix};
  const SessionState stoppingMix = session::Stopping{kSystemMix};
  const SessionState unknownStop =
      session::ActionRequired{Reason::associatedCancellationUnknown};
  // The effects expected when the server's answer arrives while the capture still runs: the
  // heartbeat ends first, then the recording is stopped locally.
  const Effects localStop{effect::StopAssociatedHeartbeat{"srv-1"},
                          effect::StopAssociatedRecordingLocally{"srv-1"}};
  // Each row pairs a session and an answer with the flow, session and effects they must lead to.
  struct Case {
    const char* name;
    SessionState session;
    ServiceEvent event;
    AssociatedCaptureFlow flow;
    SessionState after;
    Effects effects;
  };
  // A definite answer stops a running capture and keeps the flow until the stop is through; if the
  // stop is already under way, no effect is added. After an unknown stop nothing is left to wait
  // for, so the flow goes idle and the session names the outcome. The last argument of a failure
  // tells a refusal, false, from an unknown outcome, true. An unknown outcome lets a running
  // recording go on and keeps the operation id.
  const Case cases[] = {
      {"cancelled while recording", recording,
       event::AssociatedCancellationSucceededFor{"srv-1", kAssociatedOperation},
       associated::CancelledLocally{kAssociatedActive}, stoppingMix, localStop},
      {"cancelled while stopping", stoppingMix,
       event::AssociatedCancellationSucceededFor{"srv-1", kAssociatedOperation},
       associated::CancelledLocally{kAssociatedActive}, stoppingMix, {}},
      {"cancelled after an unknown stop", unknownStop,
       event::AssociatedCancellationSucceededFor{"srv-1", kAssociatedOperation}, associated::Idle{},
       session::ActionRequired{Reason::associatedCancelledLocally}, {}},
      {"rejected while recording", recording,
       event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, false},
       associated::CancellationRejected{kAssociatedActive}, stoppingMix, localStop},
      {"rejected after an unknown stop", unknownStop,
       event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, false}, associated::Idle{},
       session::ActionRequired{Reason::associatedCancellationRejected}, {}},
      {"unknown while recording", recording,
       event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, true},
       associated::CancellationUnknown{kAssociatedActive, kAssociatedOperation}, recording, {}},
      {"unknown after an unknown stop", unknownStop,
       event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, true}, associated::Idle{},
       unknownStop, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransitionResult r = onEvent(flowState(cancelling, c.session), c.event);
    EXPECT_EQ(r.state.associatedCapture, c.flow);
    EXPECT_EQ(r.state.session, c.after);
    EXPECT_EQ(r.effects, c.effects);
  }
  // With no capture to settle, or with the outcome already shown, both kinds of answer are
  // refused, so a late answer cannot overwrite what the user sees.
  for (const SessionState& other :
       {SessionState{session::Idle{}},
        SessionState{session::ActionRequired{Reason::associatedCancelledLocally}}}) {
    const AppState s = flowState(cancelling, other);
    EXPECT_EQ(onEvent(s, event::AssociatedCancellationSucceededFor{"srv-1", kAssociatedOperation}), refused(s));
    EXPECT_EQ(onEvent(s, event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, true}),
              refused(s));
  }
}

// Whatever the server said about an abandoned recording, once it is settled and the capture has
// stopped the user dismisses the outcome and can record again.
TEST(ServiceEventAssociatedCaptureTest, AnAbandonedRecordingEndsInTheUsersHands) {
  const ServiceEvent answers[] = {
      event::AssociatedCancellationSucceededFor{"srv-1", kAssociatedOperation},
      event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, false},
      event::AssociatedCancellationFailedFor{"srv-1", kAssociatedOperation, true},
  };
  for (const ServiceEvent& answer : answers) {
    // The server's answer and the end of the capture can arrive in either order. Three answers in
    // two orders make six runs, and each must end in the same place.
    for (const bool stopsFirst : {false, true}) {
      // The leading :: names GoogleTest's own namespace, whatever testing means inside lw.
      SCOPED_TRACE(::testing::Message() << answer.index() << " stops first " << stopsFirst);
      AppState s = flowState(associated::Cancelling{kAssociatedActive, kAssociatedOperation},
                             session::Stopping{kSystemMix});
      s.protectedWork = ProtectedWorkState::protected_;
      if (!stopsFirst) s = onEvent(s, answer).state;
      s = onEvent(s, event::RecordingStopped{}).state;
      if (stopsFirst) s = onEvent(s, answer).state;
      // The flow has to be idle before the dismissal is worth testing. A failed ASSERT leaves the
      // whole test, so the remaining combinations are not run.
      ASSERT_EQ(s.associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
      const TransitionResult dismissed =
          transitionOnUserIntent(s, intent::DismissActionRequired{}, numberedContext());
      ASSERT_FALSE(dismissed.rejection);
      EXPECT_EQ(dismissed.state.session, SessionState{session::Idle{}});
      // An idle session alone would not prove that the user is free again, so the availability of
      // a new manual recording is checked as well.
      EXPECT_TRUE(isIntentAvailable(intent::RequestManualRecording{}, dismissed.state, {}));
    }
  }
}

TEST(ServiceEventAssociatedCaptureTest, CreateRecoveryAndLateCreates) {
  const SessionState unresolved =
      session::ActionRequired{Reason::associatedCreateRecoveryUnresolved};
  // A blocked recovery replaces the preparation: its plan and operation id are dropped, and the
  // session asks the user to act while the work stays protected.
  const TransitionResult blocked =
      onEvent(flowState(associated::Preparing{kAssociatedPlan, kAssociatedOperation}),
              event::AssociatedCreateRecoveryBlocked{});
  EXPECT_EQ(blocked.state.associatedCapture, AssociatedCaptureFlow{associated::CreateRecoveryBlocked{}});
  EXPECT_EQ(blocked.state.session, unresolved);
  EXPECT_EQ(blocked.state.protectedWork, ProtectedWorkState::protected_);
  // The same block reported for a late create leads to a different flow, one whose reconciliation
  // is unknown.
  EXPECT_EQ(onEvent(flowState(associated::CreateRecoveryBlocked{}),
                    event::AssociatedLateCreateRecoveryBlocked{})
                .state.associatedCapture,
            AssociatedCaptureFlow{associated::LateCreateReconciliationUnknown{}});

  // A blocked recovery would replace the session with a question, so it is refused while a local
  // recording is running.
  const AppState recording = microphoneRecording();
  EXPECT_EQ(onEvent(recording, event::AssociatedCreateRecoveryBlocked{}), refused(recording));

  // The false marks a definite refusal. It is not final: a later success is still accepted, clears
  // the flow and returns the waiting session to idle.
  const TransitionResult rejected =
      onEvent(blocked.state, event::AssociatedLateCreateReconciliationFailed{false});
  EXPECT_EQ(rejected.state.associatedCapture,
            AssociatedCaptureFlow{associated::LateCreateReconciliationRejected{}});
  const TransitionResult reconciled = onEvent(rejected.state, event::AssociatedLateCreateReconciled{});
  EXPECT_EQ(reconciled.state.associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
  EXPECT_EQ(reconciled.state.session, SessionState{session::Idle{}});

  // A late create can be reported while a local recording runs: the recording keeps its
  // session, so that it can still be stopped.
  const TransitionResult during =
      onEvent(recording, event::AssociatedLateCreateReconciliationStarted{});
  EXPECT_EQ(during.state.associatedCapture,
            AssociatedCaptureFlow{associated::LateCreateReconciliationPending{}});
  EXPECT_EQ(during.state.session, recording.session);
  // Reconciling resets the session only when it was asking about the create. Here it is a live
  // recording, so only the flow changes.
  EXPECT_EQ(onEvent(during.state, event::AssociatedLateCreateReconciled{}).state.session,
            recording.session);

  // An active associated capture already occupies the flow, so a late create cannot put its own
  // state there and is refused.
  const AppState active = flowState(associated::Active{kAssociatedActive}, session::Recording{kSystemMix});
  EXPECT_EQ(onEvent(active, event::AssociatedLateCreateReconciliationStarted{}), refused(active));
}

// A late create's reconciliation that failed during a recording is asked about once the
// recording has ended; a pending one still waits for its report.
TEST(ServiceEventAssociatedCaptureTest, AFailedLateCreateIsAskedAboutAfterTheRecording) {
  const SessionState unresolved =
      session::ActionRequired{Reason::associatedCreateRecoveryUnresolved};
  struct Case {
    const char* name;
    AssociatedCaptureFlow flow;
    SessionState expected;
  };
  const Case cases[] = {
      {"rejected", associated::LateCreateReconciliationRejected{}, unresolved},
      {"unknown", associated::LateCreateReconciliationUnknown{}, unresolved},
      {"pending", associated::LateCreateReconciliationPending{}, session::Idle{}},
      {"none", associated::Idle{}, session::Idle{}},
  };
  // Each flow goes through both ways a recording can end: closed for a background upload from
  // Stopping, and finalized from Finalizing. Both must arrive at the same session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState recording = microphoneRecording();
    recording.session = session::Stopping{kSystemMix};
    recording.associatedCapture = c.flow;
    const AppState closed = onEvent(recording, event::ClosedRecordingReadyForUpload{"rec-9"}).state;
    EXPECT_EQ(closed.session, c.expected);
    // The result of the first event went into its own variable, so this state still holds the flow
    // under test and only the session has to be changed.
    recording.session = session::Finalizing{};
    const AppState finalized = onEvent(recording, event::FinalizationSucceeded{}).state;
    EXPECT_EQ(finalized.session, c.expected);
    // Offered whenever a create is left unresolved, also once the session is idle again.
    EXPECT_EQ(isIntentAvailable(intent::UseLocalRecordingInstead{}, finalized, {}),
              !std::holds_alternative<associated::Idle>(c.flow));
  }
}

}  // namespace
}  // namespace lw
