// Sequences a real user can meet that once left the app where only quitting helped, and questions
// that outlived what they asked about. Each runs the two transitions step by step, as the
// coordinator would, and checks that a way on is offered and taken.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "state/IntentAvailability.h"
#include "state/ServiceEventTestSupport.h"
#include "state/StateMachineInput.h"

namespace lw {
namespace {

using namespace testing;

// One run of inputs over a state, with ids drawn from one numbered source.
class Steps {
 public:
  // Takes the start by value, so one fixture can serve several runs. The context is made once per
  // run: its clock stays at the zero instant, while its id count goes on from step to step, so two
  // steps draw different ids.
  explicit Steps(AppState start) : state_(std::move(start)), context_(numberedContext()) {}

  // A reference into the run. What std::get_if finds through it is good only until the next
  // accept, which assigns a new state; tests therefore copy an id out or look the flow up again.
  const AppState& state() const { return state_; }

  bool available(const UserIntent& intent) const {
    // The rule for offering an intent is separate from the transitions. It receives the clock
    // reading but not the id source, so asking uses up no id. accept does not ask it, so a test
    // that wants a way to be both offered and taken has to check here first.
    return isIntentAvailable(intent, state_, context_.now);
  }

  // Applies an input that must be accepted and returns its effects.
  Effects accept(const StateMachineInput& input, const std::string& step) {
    TransitionResult result = apply(input);
    // EXPECT and not ASSERT, which can be used only in functions returning void. After a refusal
    // the run goes on with the state that came back, so later failures may follow from this one;
    // the step name tells where it began.
    EXPECT_FALSE(result.rejection.has_value()) << step << " was refused";
    state_ = result.state;
    return result.effects;
  }

  // Leaves state_ as it is, which lets a test try an answer without taking it. The id count still
  // moves on, because the context holds it through a shared pointer that const does not reach.
  TransitionResult apply(const StateMachineInput& input) const {
    if (const auto* intent = std::get_if<UserIntent>(&input)) {
      return transitionOnUserIntent(state_, *intent, context_);
    }
    return transitionOnServiceEvent(state_, std::get<ServiceEvent>(input), context_);
  }

 private:
  AppState state_;
  TransitionContext context_;
};

const RecordingCandidate kWayOutMeeting{"meeting-1"};
// srv-1 ties a run together: the started recording, the cancellation answers and the closing
// events name it, and the expected stop effects carry it.
const AssociatedCaptureActive kWayOutActive{"srv-1"};
const MeetingContextRecommendation kRecommendation{"meeting", "Standup", std::nullopt, std::nullopt,
                                                   "token"};
// Written without a closing slash, as typed input. Tests add the slash where they need the saved
// form of the address.
constexpr const char* kWayOutAddress = "https://lumen.example.com";

// The three ways on that a usable app must offer from an idle session.
void expectRecordingsCanStart(const Steps& run) {
  // Only asks and applies nothing, so the three checks cannot influence one another; a selected
  // candidate, for example, would already have left idle.
  EXPECT_TRUE(run.available(intent::RequestManualRecording{}));
  EXPECT_TRUE(run.available(intent::RequestAssociatedMeetingContext{}));
  EXPECT_TRUE(run.available(intent::SelectCandidate{kWayOutMeeting}));
}

TEST(WayOutTest, AMeetingCandidateCanAlwaysBeLeft) {
  struct Case {
    const char* name;
    bool confirmed;
    ServiceEvent disruption;
  };
  const Case cases[] = {
      {"candidate, application audio denied", false,
       event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::denied}},
      {"confirming, application audio denied", true,
       event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::denied}},
      {"confirming, both denied", true,
       event::PermissionStatusChanged{PermissionStatus::denied, PermissionStatus::denied}},
      {"candidate, the deployment reported an update", false, event::UpdateAvailable{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps run(readyState());
    run.accept(UserIntent{intent::SelectCandidate{kWayOutMeeting}}, "select");
    run.accept(ServiceEvent{c.disruption}, "disruption");
    // Comes after the disruption, so the confirming cases also require that ConfirmRecording is
    // still accepted with the permissions denied.
    if (c.confirmed) run.accept(UserIntent{intent::ConfirmRecording{}}, "confirm");
    // Offered and accepted are two different things. A cancel that the transition takes but the
    // app does not offer would leave the user stuck just the same.
    ASSERT_TRUE(run.available(intent::CancelAdHocRecording{}));
    // No effects are expected, since selecting and confirming have started nothing that would have
    // to be stopped.
    EXPECT_EQ(run.accept(UserIntent{intent::CancelAdHocRecording{}}, "cancel"), Effects{});
    EXPECT_EQ(run.state().session, SessionState{session::Idle{}});
  }
}

TEST(WayOutTest, AConnectionLossReturnsAMeetingCandidateToIdle) {
  const ServiceEvent losses[] = {event::ConnectionRevoked{}, event::AuthenticationRequired{}};
  for (const ServiceEvent& loss : losses) {
    for (const bool confirmed : {false, true}) {
      SCOPED_TRACE(confirmed ? "confirming" : "candidate");
      Steps run(readyState());
      run.accept(UserIntent{intent::SelectCandidate{kWayOutMeeting}}, "select");
      if (confirmed) run.accept(UserIntent{intent::ConfirmRecording{}}, "confirm");
      // Two losses at two stages make four runs. In each of them the loss itself has to bring the
      // session to idle, with no cancel after it.
      run.accept(loss, "loss");
      EXPECT_EQ(run.state().session, SessionState{session::Idle{}});
    }
  }
}

TEST(WayOutTest, APairingRetrySurvivesAConnectionLoss) {
  struct Case {
    const char* name;
    // A function and not a finished event, because the failure has to carry the pairing id, which
    // is drawn only during the run.
    std::function<ServiceEvent(const Uuid&)> failure;
    ServiceEvent loss;
  };
  const Case cases[] = {
      {"retry required, then authentication required",
       [](const Uuid& op) { return ServiceEvent{event::PairingRetryRequiredFor{op}}; },
       event::AuthenticationRequired{}},
      {"credential not stored, then revoked",
       [](const Uuid& op) {
         return ServiceEvent{event::PairingCredentialPersistenceRetryRequiredFor{op}};
       },
       event::ConnectionRevoked{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState start;
    start.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
    Steps run(start);
    run.accept(UserIntent{intent::SaveDeploymentAndBeginPairing{kWayOutAddress}}, "save and pair");
    ASSERT_TRUE(run.state().deploymentOperation);
    // The event has to name the operation that the save stored. As the intent asked to pair as
    // well, this answer alone begins the pairing: no BeginPairing is sent, yet a pairingOperation
    // is expected right after.
    run.accept(ServiceEvent{event::DeploymentConfiguredFor{*run.state().deploymentOperation,
                                                           std::string(kWayOutAddress) + "/"}},
               "saved");
    ASSERT_TRUE(run.state().pairingOperation);
    run.accept(c.failure(*run.state().pairingOperation), "pairing failure");
    // Arrives while the retry is being offered. A loss returns a meeting candidate to idle, but
    // here it must leave the retry in place.
    run.accept(c.loss, "loss");

    ASSERT_TRUE(run.available(intent::RetryPairing{}));
    // The retry draws a new id, so the expected effects read it from the state. Both have to carry
    // it, or the deadline would not belong to the pairing it limits.
    const Effects effects = run.accept(UserIntent{intent::RetryPairing{}}, "retry");
    EXPECT_EQ(run.state().connection, ConnectionState::pairing);
    ASSERT_TRUE(run.state().pairingOperation);
    EXPECT_EQ(effects, (Effects{effect::RetryPairingFor{*run.state().pairingOperation},
                                effect::SchedulePairingDeadline{*run.state().pairingOperation}}));
  }
}

// Starts an associated recording of kActive and asks to abandon it.
void abandonAssociatedRecording(Steps& run) {
  // Walks the whole flow, because each answer needs the id that the step before it stored. A
  // failing ASSERT ends only this helper and not the calling test, so callers look for the
  // Cancelling state themselves.
  run.accept(UserIntent{intent::RequestAssociatedMeetingContext{}}, "context");
  const auto* loading = std::get_if<associated::LoadingContext>(&run.state().associatedCapture);
  ASSERT_NE(loading, nullptr);
  // The last use of loading: accept replaces the state it points into once the event is built.
  // That is why the next flow is looked up afresh below.
  run.accept(ServiceEvent{event::AssociatedMeetingContextResolvedFor{
                 loading->operation, MeetingContextResponse{kRecommendation, {}}}},
             "context resolved");
  // Index 0 is the recommendation, since the response lists no other meetings.
  run.accept(UserIntent{intent::SelectAssociatedMeeting{0}}, "choose");
  run.accept(UserIntent{intent::AuthorizeAssociatedRecording{}}, "authorize");
  const auto* preparing = std::get_if<associated::Preparing>(&run.state().associatedCapture);
  ASSERT_NE(preparing, nullptr);
  run.accept(ServiceEvent{event::AssociatedRecordingStartedFor{preparing->operation, kWayOutActive}},
             "started");
  run.accept(UserIntent{intent::AbandonAssociatedRecording{}}, "abandon");
}

TEST(WayOutTest, TheClosedRecordingSettlesAnAbandonedAssociatedCapture) {
  struct Answer {
    const char* name;
    std::function<ServiceEvent(const Uuid&)> event;
    Reason outcome;
  };
  // The two failures differ in their last argument alone: false leads to
  // associatedCancellationRejected, true to associatedCancellationUnknown.
  const Answer answers[] = {
      {"cancelled",
       [](const Uuid& op) {
         return ServiceEvent{event::AssociatedCancellationSucceededFor{"srv-1", op}};
       },
       Reason::associatedCancelledLocally},
      {"refused",
       [](const Uuid& op) {
         return ServiceEvent{event::AssociatedCancellationFailedFor{"srv-1", op, false}};
       },
       Reason::associatedCancellationRejected},
      {"unknown",
       [](const Uuid& op) {
         return ServiceEvent{event::AssociatedCancellationFailedFor{"srv-1", op, true}};
       },
       Reason::associatedCancellationUnknown},
  };
  const ServiceEvent closedEvents[] = {event::ClosedRecordingReadyForUpload{"srv-1"},
                                       event::ClosedRecordingDiscarded{"srv-1"}};
  // Three answers by two closing events make six runs. The expected reason depends on the answer
  // only, whether the closed recording is ready for upload or discarded.
  for (const Answer& answer : answers) {
    for (const ServiceEvent& closed : closedEvents) {
      SCOPED_TRACE(answer.name);
      Steps run(readyState());
      abandonAssociatedRecording(run);
      const auto* cancelling = std::get_if<associated::Cancelling>(&run.state().associatedCapture);
      ASSERT_NE(cancelling, nullptr);
      run.accept(answer.event(cancelling->operation), "cancellation answer");
      // An open outcome leaves the recording running: the user stops it.
      if (std::holds_alternative<session::Recording>(run.state().session)) {
        // The order counts here: the heartbeat of srv-1 stops first, then the local recording. If
        // the answer has already taken the session out of Recording, this step is left out.
        EXPECT_EQ(run.accept(UserIntent{intent::StopRecording{}}, "stop"),
                  (Effects{effect::StopAssociatedHeartbeat{"srv-1"},
                           effect::StopAssociatedRecordingLocally{"srv-1"}}));
      }
      run.accept(closed, "closed");

      // The capture flow has to be idle as soon as the recording is closed, while the reason stays
      // in the session until it is dismissed. The check for new recordings therefore comes after
      // the dismissal.
      EXPECT_EQ(run.state().associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
      EXPECT_EQ(run.state().session, SessionState{session::ActionRequired{answer.outcome}});
      run.accept(UserIntent{intent::DismissActionRequired{}}, "dismiss");
      expectRecordingsCanStart(run);
    }
  }
}

TEST(WayOutTest, ALateCancellationAnswerAfterTheCloseStillSettles) {
  Steps run(readyState());
  abandonAssociatedRecording(run);
  // Copied out now, because the stop and the close move the state on, and the late answer must
  // still carry this id.
  const Uuid op = std::get<associated::Cancelling>(run.state().associatedCapture).operation;
  run.accept(UserIntent{intent::StopRecording{}}, "stop");
  run.accept(ServiceEvent{event::ClosedRecordingDiscarded{"srv-1"}}, "closed");
  // No answer has come by the time of the close, so the outcome is shown as unknown. The answer
  // then replaces that with a definite reason, which works only if its id is still recognized once
  // the recording is closed.
  EXPECT_EQ(run.state().session,
            SessionState{session::ActionRequired{Reason::associatedCancellationUnknown}});
  run.accept(ServiceEvent{event::AssociatedCancellationSucceededFor{"srv-1", op}}, "answer");
  EXPECT_EQ(run.state().session,
            SessionState{session::ActionRequired{Reason::associatedCancelledLocally}});
  run.accept(UserIntent{intent::DismissActionRequired{}}, "dismiss");
  expectRecordingsCanStart(run);
}

TEST(WayOutTest, ChoosingTheLocalRecordingReleasesABlockedAssociatedCreate) {
  const ServiceEvent reports[] = {event::AssociatedCreateRecoveryBlocked{},
                                  event::AssociatedLateCreateRecoveryBlocked{},
                                  event::AssociatedLateCreateReconciliationStarted{},
                                  event::AssociatedLateCreateReconciliationFailed{false}};
  for (const ServiceEvent& report : reports) {
    SCOPED_TRACE(report.index());
    Steps run(readyState());
    // The reports carry no operation id, so nothing has to be in progress for them to be taken.
    // The local choice is then offered without a dismissal in between, and taking it has to be
    // enough to free the app.
    run.accept(report, "report");
    ASSERT_TRUE(run.available(intent::UseLocalRecordingInstead{}));
    run.accept(UserIntent{intent::UseLocalRecordingInstead{}}, "use local");
    EXPECT_EQ(run.state().associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
    expectRecordingsCanStart(run);
  }
}

TEST(WayOutTest, PairingAgainDoesNotStrandABlockedAssociatedCreate) {
  AppState start = readyState();
  // Turns the ready state back into an unpaired one with a saved address, from which BeginPairing
  // can start.
  start.connection = ConnectionState::unpaired;
  start.deploymentURL = std::string(kWayOutAddress) + "/";
  start.onboardingMicrophoneStatusLoaded = true;
  start.onboardingNotificationStatusLoaded = true;
  start.onboardingConnectionResolved = true;
  Steps run(start);
  run.accept(ServiceEvent{event::AssociatedCreateRecoveryBlocked{}}, "report");
  run.accept(UserIntent{intent::BeginPairing{}}, "pair");
  ASSERT_TRUE(run.state().pairingOperation);
  run.accept(ServiceEvent{event::PairingSucceededFor{*run.state().pairingOperation}}, "paired");
  // A successful pairing leads on to preparing the runtime under an id of its own, and the
  // prepared event has to name that id.
  ASSERT_TRUE(run.state().adHocRecordingRuntimePreparationOperation);
  run.accept(ServiceEvent{event::AdHocRecordingRuntimePreparedFor{
                 *run.state().adHocRecordingRuntimePreparationOperation}},
             "runtime prepared");
  // By now the session shows nothing of the blocked create. The local choice must be offered on
  // the strength of other fields of the state, or the create could no longer be released.
  ASSERT_EQ(run.state().session, SessionState{session::Idle{}});

  ASSERT_TRUE(run.available(intent::UseLocalRecordingInstead{}));
  run.accept(UserIntent{intent::UseLocalRecordingInstead{}}, "use local");
  expectRecordingsCanStart(run);
}

// Paired, a disconnect whose outcome is open: the request is kept for its retry.
Steps disconnectToRetry() {
  Steps run(readyState());
  run.accept(UserIntent{intent::Disconnect{}}, "disconnect");
  // The true stands for an open outcome, so the request is kept and a retry is asked for. With
  // false, as in the refusal further down, the disconnect is settled.
  run.accept(ServiceEvent{event::DisconnectFailedFor{*run.state().disconnectOperation, true}},
             "open outcome");
  EXPECT_EQ(run.state().session,
            SessionState{session::ActionRequired{Reason::disconnectRetryRequired}});
  return run;
}

TEST(WayOutTest, AKeptDisconnectKeepsItsQuestionAgainstLateReports) {
  const ServiceEvent reports[] = {event::AssociatedLateCreateReconciliationStarted{},
                                  event::AssociatedLateCreateReconciliationFailed{true},
                                  event::ServiceUnavailable{UnavailableOperation::update}};
  // Two late messages reach the open question in each run, first an update and then the report. If
  // either replaced it, the user would lose the way to RetryDisconnect.
  for (const ServiceEvent& report : reports) {
    SCOPED_TRACE(report.index());
    Steps run = disconnectToRetry();
    run.accept(ServiceEvent{event::UpdateAvailable{}}, "update");
    run.accept(report, "report");
    EXPECT_EQ(run.state().session,
              SessionState{session::ActionRequired{Reason::disconnectRetryRequired}});
    EXPECT_TRUE(run.available(intent::RetryDisconnect{}));
  }

  // The create's choices are offered once the disconnect is settled.
  Steps run = disconnectToRetry();
  // The report is taken behind the open question and must not get lost. Once the retry has been
  // refused and the message dismissed, both of its choices have to appear. The refusal reads
  // disconnectOperation after the retry, so it names the retry's attempt.
  run.accept(ServiceEvent{event::AssociatedLateCreateReconciliationFailed{false}}, "report");
  run.accept(UserIntent{intent::RetryDisconnect{}}, "retry");
  run.accept(ServiceEvent{event::DisconnectFailedFor{*run.state().disconnectOperation, false}},
             "refused");
  run.accept(UserIntent{intent::DismissActionRequired{}}, "dismiss");
  EXPECT_TRUE(run.available(intent::RetryLateAssociatedCreateReconciliation{}));
  EXPECT_TRUE(run.available(intent::UseLocalRecordingInstead{}));
}

TEST(WayOutTest, AKeptDisconnectWhoseQuestionWentIsRepeatedByDisconnecting) {
  AppState start = readyState();
  // 900 is far from what this run's count reaches, so finding it afterwards shows that the request
  // id was kept and not drawn again. The session holds an unrelated reason, and RetryDisconnect is
  // therefore not offered although a request is pending.
  start.pendingDisconnectOperation = numberedUuid(900);
  start.session = session::ActionRequired{Reason::deploymentInvalid};
  Steps run(start);
  EXPECT_FALSE(run.available(intent::RetryDisconnect{}));
  run.accept(UserIntent{intent::DismissActionRequired{}}, "dismiss");
  ASSERT_TRUE(run.available(intent::Disconnect{}));
  const Effects effects = run.accept(UserIntent{intent::Disconnect{}}, "disconnect");
  EXPECT_EQ(run.state().pendingDisconnectOperation, numberedUuid(900));
  // The kept 900 goes out as the request id. The attempt id is fresh and so is read from the
  // state.
  EXPECT_EQ(effects,
            (Effects{effect::InvalidateAdHocRecordingRuntime{},
                     effect::DisconnectFor{numberedUuid(900), *run.state().disconnectOperation}}));
}

TEST(WayOutTest, AConnectionLossEndsTheDisconnectQuestions) {
  Steps lost = disconnectToRetry();
  // The outcome of the disconnect is still open, yet the loss closes its question and brings the
  // session to idle without a retry or a dismissal.
  lost.accept(ServiceEvent{event::AuthenticationRequired{}}, "loss");
  EXPECT_EQ(lost.state().session, SessionState{session::Idle{}});

  // A local disconnect asked for, then a retry that succeeded: nothing is left to ask about.
  Steps retried = disconnectToRetry();
  retried.accept(UserIntent{intent::RequestLocalDisconnect{}}, "ask local");
  retried.accept(UserIntent{intent::RetryDisconnect{}}, "retry");
  // Names the attempt of the retry, since disconnectOperation is read after it. The local question
  // was neither confirmed nor cancelled, so this success has to clear it.
  retried.accept(ServiceEvent{event::DisconnectSucceededFor{*retried.state().disconnectOperation}},
                 "disconnected");
  EXPECT_FALSE(retried.state().localDisconnectConfirmationRequired);
}

TEST(WayOutTest, ALateReportOfNoProtectedWorkKeepsTheRecordingsRetries) {
  struct Case {
    const char* name;
    SessionState session;
    UserIntent retry;
  };
  const Case cases[] = {
      {"stop", session::StopRecovery{kSystemMix}, intent::RetryStop{}},
      {"upload", session::ActionRequired{Reason::uploadFailed}, intent::RetryUpload{}},
      {"finalization", session::ActionRequired{Reason::finalizationUnknown},
       intent::RetryFinalization{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState start = microphoneRecording();
    // Replaces the session inside a recording fixture, so the recording's other fields stay and
    // the retry meets them as it would after a real recording.
    start.session = c.session;
    Steps run(start);
    run.accept(ServiceEvent{event::ProtectedWorkChanged{ProtectedWorkState::none}}, "report");
    // The report says none while the session still has a recording to stop, upload or finalize.
    // The state has to keep protected_, and the matching retry has to stay on offer.
    EXPECT_EQ(run.state().protectedWork, ProtectedWorkState::protected_);
    EXPECT_TRUE(run.available(c.retry));
  }
  // With nothing of the session's own left, the report is taken as it is.
  AppState rest = readyState();
  // The counterpart, with an idle session and the same report. Without it, a transition that
  // ignored every report of none would pass the loop above.
  rest.protectedWork = ProtectedWorkState::protected_;
  Steps atRest(rest);
  atRest.accept(ServiceEvent{event::ProtectedWorkChanged{ProtectedWorkState::none}}, "report");
  EXPECT_EQ(atRest.state().protectedWork, ProtectedWorkState::none);
}

TEST(WayOutTest, AManualStartQuestionIsWithdrawnWhenItsSessionMovesOn) {
  AppState start = readyState();
  start.connection = ConnectionState::unpaired;
  Steps run(start);
  // This save is still unanswered when the manual start is asked for, so its rejection can arrive
  // while the question is open. Being unpaired does not stop the manual request from being
  // accepted.
  run.accept(UserIntent{intent::SaveDeployment{kWayOutAddress}}, "save");
  run.accept(UserIntent{intent::RequestManualRecording{}}, "record");
  ASSERT_TRUE(std::holds_alternative<prompt::ConfirmManualStart>(run.state().recordingPrompt));
  run.accept(ServiceEvent{event::DeploymentRejectedFor{*run.state().deploymentOperation}},
             "rejected");
  EXPECT_EQ(run.state().session, SessionState{session::ActionRequired{Reason::deploymentInvalid}});
  // Session and prompt are separate fields, so both are checked. A prompt left behind would ask
  // about a start whose session has already given way to the rejected address.
  EXPECT_EQ(run.state().recordingPrompt, RecordingPromptState{prompt::None{}});
}

TEST(WayOutTest, TheStartQuestionIsAnswerableExactlyWhenTheAnswerIsTaken) {
  struct Case {
    const char* name;
    PermissionStatus microphone;
    PermissionStatus applicationAudio;
  };
  const Case cases[] = {
      {"still granted", PermissionStatus::granted, PermissionStatus::granted},
      {"application audio undecided", PermissionStatus::granted, PermissionStatus::notDetermined},
      {"both denied", PermissionStatus::denied, PermissionStatus::denied},
      {"microphone unavailable", PermissionStatus::unavailable, PermissionStatus::granted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps run(readyState());
    // The zero instant equals the clock of the run, so the reading has no age.
    run.accept(ServiceEvent{event::MicrophoneActivityChanged{
                   microphone_activity::Active{{1, "Meeting App"}}, ContinuousInstant{}}},
               "microphone active");
    const auto* asked = std::get_if<prompt::ConfirmStart>(&run.state().recordingPrompt);
    ASSERT_NE(asked, nullptr);
    // Copies the attempt out, since the permission event replaces the state that asked points
    // into. If that event withdraws the question, this answer is stale, and both sides below have
    // to turn it down.
    const intent::ConfirmMicrophoneStart answer{asked->attempt};
    run.accept(ServiceEvent{event::PermissionStatusChanged{c.microphone, c.applicationAudio}},
               "permissions");
    // The cases do not state which result is right; the test demands that the two rules agree. If
    // the transition refuses the answer with both permissions denied, for example, the app must
    // not offer it either. apply leaves the state alone, so both sides judge the same one.
    EXPECT_EQ(run.available(answer), !run.apply(UserIntent{answer}).rejection.has_value());
  }
}

TEST(WayOutTest, ADeletionQuestionClosesWithItsRow) {
  AppState start = readyState();
  start.backgroundUploads = {backgroundRow("rec-1", Phase::backupRetained)};
  // Works on a copy of start, so the last run below begins again with rec-1 in place and no
  // question open.
  Steps run(start);
  run.accept(UserIntent{intent::RequestDeleteBackup{"rec-1"}}, "ask");
  // The row goes through a cleanup and not through the user's answer, so the open question has to
  // be cleared along with it.
  run.accept(ServiceEvent{event::AutomaticBackupCleanupSucceeded{"rec-1"}}, "cleaned up");
  EXPECT_EQ(run.state().pendingBackupDeletionID, std::nullopt);

  // The failed-recording question likewise, when its row goes.
  AppState failed = readyState();
  failed.backgroundUploads = {backgroundRow("rec-2", Phase::uploadFailed)};
  Steps other(failed);
  other.accept(UserIntent{intent::RequestDeleteFailedRecording{"rec-2"}}, "ask");
  other.accept(ServiceEvent{event::QueuedRecordingDiscarded{"rec-2"}}, "discarded");
  EXPECT_EQ(other.state().pendingFailedRecordingDeletionID, std::nullopt);

  // A question whose row is still there stays open.
  Steps kept(start);
  kept.accept(UserIntent{intent::RequestDeleteBackup{"rec-1"}}, "ask");
  // Concerns the same recording but leaves its row in place. Closing the question on any event
  // that names rec-1 would fail here.
  kept.accept(ServiceEvent{event::ClosedRecordingDurationKnown{"rec-1", 30}}, "duration");
  EXPECT_EQ(kept.state().pendingBackupDeletionID, "rec-1");
}

}  // namespace
}  // namespace lw
