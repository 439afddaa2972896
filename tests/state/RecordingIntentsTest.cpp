/*
 * Feeds user intents to the transition function as plain values and compares the returned state,
 * effects and rejection with what a recording app must do. Each test builds an AppState by hand,
 * sends one intent through recordingSend and, for a multi-step flow, passes the returned state
 * into the next send. No effect is executed: stopping, uploading or terminating appears here only
 * as an entry in the effects list, whose order is compared too. The cases cover quitting, manual
 * starts, microphone stop prompts, and the stops and retries of a recording.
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
using Reason = ActionRequiredReason;

// The instant every send happens at. Tests that depend on age count back from it, so kRecordingNow
// - 5s is an observation made at 495 s.
const ContinuousInstant kRecordingNow{500s};
// Two distinct ids, used for different roles within one state, so that an effect or a check that
// picks up the wrong one changes the result and fails the comparison.
const Uuid kRecordingAttempt = numberedUuid(900);
const Uuid kRecordingHeld = numberedUuid(901);
const AssociatedCaptureActive kRecordingActive{"rec-associated"};

// Builds a new context at the same instant for each send, so no time passes between two sends. A
// test continues a flow by handing in the state that the previous result returned.
TransitionResult recordingSend(const AppState& state, const UserIntent& intent) {
  return transitionOnUserIntent(state, intent, numberedContext(kRecordingNow));
}

// The common starting point: connection, permissions and recording runtime all allow a recording,
// and the rest keeps its defaults. Tests about a missing prerequisite take this state and spoil
// one of the three.
AppState recordingReadyToRecord() {
  AppState s;
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  return s;
}

// A running system mix recording whose stop question is open. The prompt carries kRecordingAttempt
// while the scheduled stop carries kRecordingHeld, so an answer must match the first and a
// cancellation must name the second. The caller chooses only when the microphone activity was last
// observed.
AppState systemMixAtStopPrompt(ContinuousInstant quietSince) {
  AppState s = recordingReadyToRecord();
  s.session = session::Recording{{"system-mix"}};
  s.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  s.microphoneActivityObservedAt = quietSince;
  s.microphoneStopOperation = kRecordingHeld;
  s.recordingPrompt = prompt::ConfirmStop{kRecordingAttempt};
  return s;
}

TEST(RecordingIntentsTest, ConfirmingQuitAfterTheRecordingEndedQuits) {
  struct Case {
    const char* name;
    SessionState session;
  };
  // The recording ended on its own while the question was shown.
  const Case cases[] = {
      {"idle", session::Idle{}},
      {"uploaded", session::Uploaded{}},
      {"failed", session::ActionRequired{Reason::recordingFailed}},
      {"claiming", session::Claiming{{"meeting-app"}, ClaimState::requested}},
  };
  // The expected state is a copy of the input with only the quit field reset, so the session must
  // come through untouched, the claiming one included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState input = recordingReadyToRecord();
    input.session = c.session;
    input.quit = QuitState::confirmationRequired;
    AppState expected = input;
    expected.quit = QuitState::none;
    EXPECT_EQ(recordingSend(input, intent::ConfirmQuit{}),
              TransitionResult::accepted(expected, {effect::TerminateApplication{}}));
  }

  // A new ad-hoc preparation is dropped on the way out.
  AppState preparing = recordingReadyToRecord();
  // Unlike the sessions above, a preparation has an operation under way. It is cancelled by its
  // own id and the session falls back to idle.
  preparing.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kRecordingHeld};
  preparing.quit = QuitState::confirmationRequired;
  const TransitionResult r = recordingSend(preparing, intent::ConfirmQuit{});
  // The lists are compared in order: the cancellation has to come before the termination.
  EXPECT_EQ(r.effects,
            (Effects{effect::CancelAdHocRecording{kRecordingHeld}, effect::TerminateApplication{}}));
  EXPECT_EQ(r.state.session, SessionState{session::Idle{}});
  EXPECT_EQ(r.state.quit, QuitState::none);
}

TEST(RecordingIntentsTest, QuitWaitsForARecordingToReachTheDisk) {
  AppState recording = recordingReadyToRecord();
  recording.session = session::Recording{{"meeting-app"}};
  // Asking to quit during a recording only raises the question. The recording is not touched and
  // no effect goes out until the user confirms.
  const TransitionResult asked = recordingSend(recording, intent::RequestQuit{});
  EXPECT_EQ(asked.state.quit, QuitState::confirmationRequired);
  EXPECT_TRUE(asked.effects.empty());

  // Confirming stops the recording but does not terminate yet: the effects hold StopRecording
  // alone, and safeStopping records that a quit is waiting. The stopping session keeps the source
  // of the recording.
  const TransitionResult confirmed = recordingSend(asked.state, intent::ConfirmQuit{});
  EXPECT_EQ(confirmed.state.quit, QuitState::safeStopping);
  EXPECT_EQ(confirmed.state.session, SessionState{session::Stopping{{"meeting-app"}}});
  EXPECT_EQ(confirmed.effects, (Effects{effect::StopRecording{}}));

  AppState finalizing = recordingReadyToRecord();
  // Finalizing has no capture left to stop, so the quit skips the question and waits in
  // safeStopping straight away. A confirmation sent afterwards is rejected because no question is
  // open.
  finalizing.session = session::Finalizing{};
  const TransitionResult safe = recordingSend(finalizing, intent::RequestQuit{});
  EXPECT_EQ(safe.state.quit, QuitState::safeStopping);
  EXPECT_TRUE(safe.effects.empty());
  EXPECT_EQ(recordingSend(safe.state, intent::ConfirmQuit{}).rejection,
            TransitionRejection::invalidTransition);

  // With a default state there is nothing to wait for: the application terminates at once and the
  // state stays as it was.
  const TransitionResult idle = recordingSend(AppState{}, intent::RequestQuit{});
  EXPECT_EQ(idle, TransitionResult::accepted(AppState{}, {effect::TerminateApplication{}}));
}

TEST(RecordingIntentsTest, QuitDuringAnAdHocPreparationCancelsItAndForgetsTheMicrophone) {
  AppState s = recordingReadyToRecord();
  s.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kRecordingHeld};
  // The scheduled microphone stop has another id than the preparation, so each of the two cancel
  // effects below can be checked for naming its own operation.
  s.microphoneStopOperation = kRecordingAttempt;
  s.microphoneActivity = microphone_activity::Active{{1, "Meeting App"}};
  const TransitionResult r = recordingSend(s, intent::RequestQuit{});
  EXPECT_EQ(r.effects,
            (Effects{effect::CancelAdHocRecording{kRecordingHeld}, effect::CancelMicrophoneStop{kRecordingAttempt},
                     effect::TerminateApplication{}}));
  EXPECT_EQ(r.state.session, SessionState{session::Idle{}});
  EXPECT_EQ(r.state.microphoneActivity, MicrophoneActivityState{microphone_activity::Inactive{}});
}

TEST(RecordingIntentsTest, ManualStartAsksThenStartsWithTheAnsweredPrompt) {
  AppState input = recordingReadyToRecord();
  // A failure left by an earlier attempt, set so that the test can see the new request clear it.
  input.localRecordingStartFailure = LocalRecordingStartFailure::captureUnavailable;
  const TransitionResult asked = recordingSend(input, intent::RequestManualRecording{});
  // The first id the numbered context hands out, which becomes the id of the question.
  const Uuid prompt = numberedUuid(1);
  EXPECT_EQ(asked.state.session, SessionState{session::AdHocConfirming{}});
  EXPECT_EQ(asked.state.recordingPrompt, RecordingPromptState{prompt::ConfirmManualStart{prompt}});
  EXPECT_FALSE(asked.state.localRecordingStartFailure);

  // An authorization must name the prompt that is open. One with another id is rejected and leaves
  // the state, and with it the prompt, unchanged.
  EXPECT_EQ(recordingSend(asked.state, intent::AuthorizeAdHocRecording{kRecordingAttempt}),
            TransitionResult::rejected(asked.state, TransitionRejection::invalidTransition));

  const TransitionResult started = recordingSend(asked.state, intent::AuthorizeAdHocRecording{prompt});
  EXPECT_EQ(started.effects, (Effects{effect::BeginAdHocRecording{
                                 FixedSystemCaptureTarget::globalMix, numberedUuid(1), true}}));
  EXPECT_EQ(started.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  // This field stays empty because the user, not microphone activity, asked for the recording.
  EXPECT_FALSE(started.state.microphoneTriggeredAdHocPreparationOperation);
}

TEST(RecordingIntentsTest, ManualStartWithoutItsPrerequisites) {
  AppState unprepared = recordingReadyToRecord();
  // With the question turned off, the request cannot stop at a confirmation and runs into the
  // unavailable runtime instead.
  unprepared.recordingAutomationPreferences.asksBeforeStart = false;
  unprepared.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  EXPECT_EQ(
      recordingSend(unprepared, intent::RequestManualRecording{}),
      TransitionResult::rejected(unprepared, TransitionRejection::recordingPrerequisitesNotMet));

  // Without capture permission the recording waits as a candidate and says why.
  AppState noPermission = recordingReadyToRecord();
  // A denied permission is handled differently from a missing runtime: the intent is accepted, and
  // the session remembers the wish as a candidate.
  noPermission.permissions = PermissionsState::denied;
  const TransitionResult r = recordingSend(noPermission, intent::RequestManualRecording{});
  EXPECT_EQ(r.state.session, SessionState{session::AdHocCandidate{}});
  EXPECT_EQ(r.state.permissionExplanation, PermissionExplanationState::visible);
  EXPECT_TRUE(r.effects.empty());
}

TEST(RecordingIntentsTest, ConfirmingTheStopPromptStopsOnlyAfterFreshQuiet) {
  // Quiet observed 5 s ago still counts as fresh, so the answer stops the recording. The scheduled
  // stop is cancelled first, as the user's answer has overtaken it.
  const TransitionResult quiet =
      recordingSend(systemMixAtStopPrompt(kRecordingNow - 5s), intent::ConfirmMicrophoneStop{kRecordingAttempt});
  EXPECT_EQ(quiet.effects, (Effects{effect::CancelMicrophoneStop{kRecordingHeld}, effect::StopRecording{}}));
  EXPECT_EQ(quiet.state.session, SessionState{session::Stopping{{"system-mix"}}});
  EXPECT_FALSE(quiet.state.microphoneStopOperation);

  // Two reasons to keep recording: an observation from 494 s is 6 s old and no longer fresh, and a
  // microphone in use blocks the stop even though it was observed just now.
  for (const AppState& s :
       {systemMixAtStopPrompt(kRecordingNow - 6s), [] {
          AppState active = systemMixAtStopPrompt(kRecordingNow);
          active.microphoneActivity = microphone_activity::Active{{1, "Meeting App"}};
          return active;
        }()}) {
    const TransitionResult kept = recordingSend(s, intent::ConfirmMicrophoneStop{kRecordingAttempt});
    // The answer is accepted and closes the prompt, but nothing else changes. The scheduled stop
    // operation stays in place and no effect is issued.
    AppState expected = s;
    expected.recordingPrompt = prompt::None{};
    EXPECT_EQ(kept, TransitionResult::accepted(expected));
  }
}

TEST(RecordingIntentsTest, KeepingTheRecordingSuppressesTheStopForTheCycle) {
  AppState s = systemMixAtStopPrompt(kRecordingNow - 1s);
  // The suppression is tied to this activity cycle: its id is copied into
  // stopPromptSuppressedCycle, so a cycle with another id does not match it.
  s.microphoneActivityCycle = kRecordingHeld;
  const TransitionResult r = recordingSend(s, intent::KeepMicrophoneRecording{kRecordingAttempt});
  EXPECT_EQ(r.state.stopPromptSuppressedCycle, kRecordingHeld);
  EXPECT_EQ(r.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_TRUE(r.effects.empty());
}

TEST(RecordingIntentsTest, StoppingACancelledAssociatedRecordingStaysLocal) {
  AppState s = recordingReadyToRecord();
  s.session = session::Recording{{"system-mix"}};
  // With a cancellation already on its way to the server, the stop uses the heartbeat and local
  // stop effects for this recording id instead of the general StopRecording.
  s.associatedCapture = associated::Cancelling{kRecordingActive, kRecordingHeld};
  const TransitionResult r = recordingSend(s, intent::StopRecording{});
  EXPECT_EQ(r.effects, (Effects{effect::StopAssociatedHeartbeat{kRecordingActive.recordingID},
                                effect::StopAssociatedRecordingLocally{kRecordingActive.recordingID}}));
  EXPECT_EQ(r.state.session, SessionState{session::Stopping{{"system-mix"}}});
}

// Nothing moves a stop of unknown outcome on by itself: quitting tries it again, and waits.
TEST(RecordingIntentsTest, QuitDuringStopRecoveryRetriesTheStop) {
  struct Case {
    const char* name;
    QuitState quit;
    UserIntent intent;
  };
  const Case cases[] = {
      {"quit", QuitState::none, intent::RequestQuit{}},
      {"confirmed quit", QuitState::confirmationRequired, intent::ConfirmQuit{}},
  };
  // Both routes must give the same result, whether or not the question was shown: the stop is
  // issued again and the quit waits in safeStopping without terminating. Protected work stays
  // protected, since the expected state is copied from the input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState input = recordingReadyToRecord();
    input.protectedWork = ProtectedWorkState::protected_;
    input.session = session::StopRecovery{{"meeting-app"}};
    input.quit = c.quit;
    AppState expected = input;
    expected.session = session::Stopping{{"meeting-app"}};
    expected.quit = QuitState::safeStopping;
    EXPECT_EQ(recordingSend(input, c.intent),
              TransitionResult::accepted(expected, {effect::StopRecording{}}));
  }
}

// Each retry is matched to the session it repairs, so the test swaps the session before each
// intent. An unknown stop is stopped again, an unknown finalization finalized again, and a failed
// upload starts over from Uploading{0}.
TEST(RecordingIntentsTest, RetriesOfTheForegroundRecording) {
  AppState s = recordingReadyToRecord();
  s.protectedWork = ProtectedWorkState::protected_;
  s.session = session::StopRecovery{{"meeting-app"}};
  EXPECT_EQ(recordingSend(s, intent::RetryStop{}).effects, (Effects{effect::StopRecording{}}));
  s.session = session::ActionRequired{Reason::finalizationUnknown};
  EXPECT_EQ(recordingSend(s, intent::RetryFinalization{}).effects, (Effects{effect::FinalizeRecording{}}));
  s.session = session::ActionRequired{Reason::uploadFailed};
  const TransitionResult upload = recordingSend(s, intent::RetryUpload{});
  EXPECT_EQ(upload.effects, (Effects{effect::UploadProtectedWork{}}));
  EXPECT_EQ(upload.state.session, SessionState{session::Uploading{0}});
}

}  // namespace
}  // namespace lw
