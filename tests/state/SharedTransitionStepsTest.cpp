/*
 * Checks the building blocks that the state transitions share, by running each on a hand-built
 * AppState and comparing the returned state, effects and rejection. Effects are compared as
 * ordered lists, so a changed order fails a test even when the same effects are sent. A step
 * leaves its input alone, which lets a test compare the result with the input or start from it
 * again. Each numberedContext() counts from one, so numberedUuid(1) is the first id a step issues,
 * while ids held beforehand lie at 900 and above. The larger tests are tables of named cases run
 * through one loop.
 */
#include "state/SharedTransitionSteps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/IntentAvailability.h"
#include "state/TransitionTestContext.h"

namespace lw {
namespace {

using testing::numberedContext;
using testing::numberedUuid;
using Effects = std::vector<AppEffect>;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;

// Used for whichever operation a test needs to be open beforehand: a microphone stop, a recording
// start, a cancellation, a permission, pairing or disconnect request.
const Uuid kSharedHeld = numberedUuid(900);
// Its recordingID is what the heartbeat and local stop effects must carry.
const AssociatedCaptureActive kSharedActive{"rec-associated"};
const AssociatedRecordingPlan kSharedPlan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};

BackgroundUploadWork sharedRow(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

// The retained backup sits between two pending rows, so a step that uploads by position or takes
// every row would be caught: only a and c may be sent, in that order.
AppState pairedWithPendingRows() {
  AppState s;
  s.connection = ConnectionState::paired;
  s.backgroundUploads = {sharedRow("a", Phase::uploadPending), sharedRow("b", Phase::backupRetained),
                         sharedRow("c", Phase::uploadPending)};
  return s;
}

TEST(SharedTransitionStepsTest, ReprepareInvalidatesBeforeItPrepares) {
  AppState s = pairedWithPendingRows();
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  // A running recording does not hold this step back. The resuming step tested next leaves a busy
  // runtime alone.
  s.session = session::Recording{{"system-mix"}};

  const TransitionResult r = reprepareAdHocRuntime(s, numberedContext());

  // The handler's invalidation cancels any outstanding preparation, so it must come first.
  EXPECT_EQ(r.effects,
            (Effects{effect::InvalidateAdHocRecordingRuntime{}, effect::UploadClosedRecording{"a"},
                     effect::UploadClosedRecording{"c"},
                     effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  // The capability drops at once, and the id stored here is the one the prepare effect carries,
  // which ties a later answer to this preparation.
  EXPECT_EQ(r.state.adHocRecordingRuntimeCapability, AdHocRecordingRuntimeCapability::unavailable);
  EXPECT_EQ(r.state.adHocRecordingRuntimePreparationOperation, numberedUuid(1));
  // A row moves to uploading in the same step that sends its effect, so state and effects agree;
  // the retained backup is left as it was.
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::uploading);
  EXPECT_EQ(r.state.backgroundUploads[1].phase, Phase::backupRetained);
  EXPECT_FALSE(r.rejection);
}

TEST(SharedTransitionStepsTest, ResumeKeepsABusyRuntimeAndHonoursTheUploadPreference) {
  AppState recording = pairedWithPendingRows();
  recording.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  // Stopping still counts as using the runtime: the uploads resume, but nothing is invalidated or
  // prepared and the capability stays prepared.
  recording.session = session::Stopping{{"system-mix"}};
  const TransitionResult busy = resumeUploadsAndPrepareAdHocRuntime(recording, numberedContext());
  EXPECT_EQ(busy.effects,
            (Effects{effect::UploadClosedRecording{"a"}, effect::UploadClosedRecording{"c"}}));
  EXPECT_EQ(busy.state.adHocRecordingRuntimeCapability, AdHocRecordingRuntimeCapability::prepared);

  AppState manual = pairedWithPendingRows();
  // With automatic uploads off, the pending rows are neither sent nor changed. The runtime is
  // prepared all the same, since the preference governs uploads only.
  manual.recordingAutomationPreferences.uploadsAutomatically = false;
  const TransitionResult idle = resumeUploadsAndPrepareAdHocRuntime(manual, numberedContext());
  EXPECT_EQ(idle.effects, (Effects{effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}));
  EXPECT_EQ(idle.state.backgroundUploads, manual.backgroundUploads);
}

TEST(SharedTransitionStepsTest, TrackHealthStopsOnlyWhenBothTracksFailed) {
  AppState s;
  s.session = session::Recording{{"system-mix"}};
  s.associatedCapture = associated::Active{kSharedActive};
  // The open microphone stop and its prompt share one id. Both must be gone once the recording
  // stops for another reason, or the prompt would ask about a stop that is already under way.
  s.microphoneStopOperation = kSharedHeld;
  s.recordingPrompt = prompt::ConfirmStop{kSharedHeld};

  // The calls build on each other. After the first two the health is failed for the microphone and
  // degraded for the system track, and a degraded track still counts as usable, so nothing stops.
  // Only the move of the system track from degraded to failed ends the recording.
  const TransitionResult first = applyTrackHealth(s, AudioTrack::microphone, TrackStatus::failed);
  const TransitionResult degraded =
      applyTrackHealth(first.state, AudioTrack::system, TrackStatus::degraded);
  EXPECT_TRUE(degraded.effects.empty());
  EXPECT_EQ(degraded.state.trackHealth,
            (RecordingHealth{TrackStatus::failed, TrackStatus::degraded}));
  EXPECT_EQ(degraded.state.session, s.session);

  const TransitionResult stopped =
      applyTrackHealth(degraded.state, AudioTrack::system, TrackStatus::failed);
  // The pending microphone stop is cancelled first, then the heartbeat ends, then the recording is
  // stopped.
  EXPECT_EQ(stopped.effects, (Effects{effect::CancelMicrophoneStop{kSharedHeld},
                                      effect::StopAssociatedHeartbeat{kSharedActive.recordingID},
                                      effect::StopRecording{}}));
  EXPECT_EQ(stopped.state.session, SessionState{session::Stopping{{"system-mix"}}});
  EXPECT_EQ(stopped.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_FALSE(stopped.state.microphoneStopOperation);

  // A recording being abandoned is stopped locally, as its cancellation asks.
  AppState abandoning = degraded.state;
  // This starts from the same health as before, microphone already failed, so the flow alone
  // accounts for the different last effect.
  abandoning.associatedCapture = associated::Cancelling{kSharedActive, kSharedHeld};
  EXPECT_EQ(applyTrackHealth(abandoning, AudioTrack::system, TrackStatus::failed).effects,
            (Effects{effect::CancelMicrophoneStop{kSharedHeld},
                     effect::StopAssociatedHeartbeat{kSharedActive.recordingID},
                     effect::StopAssociatedRecordingLocally{kSharedActive.recordingID}}));

  // Without a recording there are no tracks to report on, so the reading is rejected and the
  // failed status is not stored.
  const TransitionResult notRecording =
      applyTrackHealth(AppState{}, AudioTrack::system, TrackStatus::failed);
  EXPECT_EQ(notRecording,
            TransitionResult::rejected(AppState{}, TransitionRejection::invalidTransition));
}

TEST(SharedTransitionStepsTest, AssociatedCaptureAfterALoss) {
  // Each case pairs a flow and a kind of recording with what the loss must leave behind. When
  // stops is false the session has to come back unchanged.
  struct Case {
    const char* name;
    AssociatedCaptureFlow flow;
    bool systemMix;
    AssociatedCaptureFlow expectedFlow;
    bool stops;
    Effects effects;
  };
  const std::string& id = kSharedActive.recordingID;
  // Selecting and Preparing fall back to Idle, the latter also cancelling its start. Active
  // becomes ClaimTruthUnknown, and Cancelling becomes CancellationUnknown and keeps its operation
  // id. The remaining flows stay as they are. The heartbeat is stopped for every flow that holds
  // an active capture, even one already cancelled locally. The recording is stopped only for a
  // system mix whose flow is Active or Cancelling here; the manual recording goes on without its
  // association.
  const Case cases[] = {
      {"context lookup", associated::Selecting{}, false, associated::Idle{}, false, {}},
      {"start under way",
       associated::Preparing{kSharedPlan, kSharedHeld},
       false,
       associated::Idle{},
       false,
       {effect::CancelAssociatedRecordingStart{kSharedHeld}}},
      {"active, manual recording",
       associated::Active{kSharedActive},
       false,
       associated::ClaimTruthUnknown{kSharedActive},
       false,
       {effect::StopAssociatedHeartbeat{id}}},
      {"active, system mix",
       associated::Active{kSharedActive},
       true,
       associated::ClaimTruthUnknown{kSharedActive},
       true,
       {effect::StopAssociatedHeartbeat{id}, effect::StopRecording{}}},
      {"cancelling, system mix",
       associated::Cancelling{kSharedActive, kSharedHeld},
       true,
       associated::CancellationUnknown{kSharedActive, kSharedHeld},
       true,
       {effect::StopAssociatedHeartbeat{id}, effect::StopAssociatedRecordingLocally{id}}},
      {"cancellation unknown, manual",
       associated::CancellationUnknown{kSharedActive, kSharedHeld},
       false,
       associated::CancellationUnknown{kSharedActive, kSharedHeld},
       false,
       {effect::StopAssociatedHeartbeat{id}}},
      {"cancelled locally",
       associated::CancelledLocally{kSharedActive},
       true,
       associated::CancelledLocally{kSharedActive},
       false,
       {effect::StopAssociatedHeartbeat{id}}},
      {"at rest",
       associated::CreateRecoveryBlocked{},
       true,
       associated::CreateRecoveryBlocked{},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    s.associatedCapture = c.flow;
    // The candidate's id is what tells the two kinds of recording apart: "system-mix" can be
    // stopped by the loss, "meeting-app" stays.
    s.session = session::Recording{{c.systemMix ? "system-mix" : "meeting-app"}};
    const TransitionResult r = stopAssociatedCaptureAfterLoss(s);
    EXPECT_EQ(r.state.associatedCapture, c.expectedFlow);
    EXPECT_EQ(r.state.session,
              c.stops ? SessionState{session::Stopping{{"system-mix"}}} : s.session);
    EXPECT_EQ(r.effects, c.effects);
    // A loss is a fact and not a request, so even the flows with nothing to do accept it.
    EXPECT_FALSE(r.rejection);
  }
}

// After the abandoned recording has stopped, the lost connection's cancellation answer never
// comes: the flow must settle so that the outcome can be dismissed.
TEST(SharedTransitionStepsTest, AStoppedAbandonedRecordingSettlesAfterALoss) {
  // The same two flows stay in or move to CancellationUnknown in the table above, where a
  // recording is still running.
  const AssociatedCaptureFlow flows[] = {associated::Cancelling{kSharedActive, kSharedHeld},
                                         associated::CancellationUnknown{kSharedActive, kSharedHeld}};
  for (const AssociatedCaptureFlow& flow : flows) {
    SCOPED_TRACE(flow.index());
    AppState s;
    s.associatedCapture = flow;
    // The session has already left Recording and shows an outcome, so there is nothing left to
    // stop and the flow can go to Idle.
    s.session = session::ActionRequired{Reason::associatedCancellationUnknown};
    const TransitionResult r = stopAssociatedCaptureAfterLoss(s);
    EXPECT_EQ(r.state.associatedCapture, AssociatedCaptureFlow{associated::Idle{}});
    EXPECT_EQ(r.state.session, s.session);
    // The session is unchanged, so the dismissal is checked on the resulting state, with the flow
    // settled.
    EXPECT_TRUE(isIntentAvailable(intent::DismissActionRequired{}, r.state, ContinuousInstant{}));
  }
}

// These are the effects alone, with no state change, and each list ends in one stop. A cancelled
// recording gets the local stop, the others get StopRecording, and the heartbeat is ended first
// where the flow has one.
TEST(SharedTransitionStepsTest, StopEffectsDoNotStopACancelledRecordingThroughTheServer) {
  AppState s;
  s.associatedCapture = associated::CancellationUnknown{kSharedActive, kSharedHeld};
  EXPECT_EQ(associatedCaptureStopEffects(s),
            (Effects{effect::StopAssociatedHeartbeat{kSharedActive.recordingID},
                     effect::StopAssociatedRecordingLocally{kSharedActive.recordingID}}));
  // An unknown claim is not a cancellation, so this recording is still stopped in the ordinary
  // way.
  s.associatedCapture = associated::ClaimTruthUnknown{kSharedActive};
  EXPECT_EQ(
      associatedCaptureStopEffects(s),
      (Effects{effect::StopAssociatedHeartbeat{kSharedActive.recordingID}, effect::StopRecording{}}));
  s.associatedCapture = associated::Idle{};
  EXPECT_EQ(associatedCaptureStopEffects(s), (Effects{effect::StopRecording{}}));
}

TEST(SharedTransitionStepsTest, GenericAnswers) {
  using Arrange = void (*)(AppState&);
  // One table serves two functions with different operation enums, so the operation is held as an
  // int and cast back to the enum that the unknown flag selects.
  struct Case {
    const char* name;
    bool unknown;  // applyUnknownExternalOutcome, else applyServiceUnavailable
    int operation;
    Arrange arrange;
    Arrange expect;  // nullptr: rejected with the input state
    Effects effects;
  };
  const Case cases[] = {
      {"stop unknown while stopping",
       true,
       int(UnknownOperation::recordingStop),
       [](AppState& s) {
         // Quit is set to safeStopping, meaning that it waits for this stop. Since the outcome is
         // unknown, the wait must end.
         s.session = session::Stopping{{"x"}};
         s.quit = QuitState::safeStopping;
       },
       [](AppState& s) {
         // The candidate is carried into StopRecovery. A second unknown answer in that state is
         // accepted and changes nothing, as the next case shows.
         s.session = session::StopRecovery{{"x"}};
         s.quit = QuitState::none;
       },
       {}},
      {"stop unknown again",
       true,
       int(UnknownOperation::recordingStop),
       [](AppState& s) { s.session = session::StopRecovery{{"x"}}; },
       [](AppState&) {},
       {}},
      {"finalization unknown",
       true,
       int(UnknownOperation::finalization),
       [](AppState& s) {
         s.session = session::Finalizing{};
         s.quit = QuitState::safeStopping;
       },
       [](AppState& s) {
         // The reason names finalization, but the user gets the same notification as for a failed
         // upload.
         s.session = session::ActionRequired{Reason::finalizationUnknown};
         s.quit = QuitState::none;
       },
       {uploadFailedNotification()}},
      {"upload failure keeps the quit",
       false,
       int(UnavailableOperation::upload),
       [](AppState& s) {
         // A quit that is still asking for confirmation does not depend on the upload, so it
         // survives; the expected state changes the session only.
         s.session = session::Uploading{40};
         s.quit = QuitState::confirmationRequired;
       },
       [](AppState& s) { s.session = session::ActionRequired{Reason::uploadFailed}; },
       {uploadFailedNotification()}},
      {"upload unknown gives a waiting quit back",
       true,
       int(UnknownOperation::upload),
       [](AppState& s) {
         // Here the quit already waits in safeStopping, so the failed upload has to release it to
         // none, or it would wait for an upload that has ended.
         s.session = session::Uploading{40};
         s.quit = QuitState::safeStopping;
       },
       [](AppState& s) {
         s.session = session::ActionRequired{Reason::uploadFailed};
         s.quit = QuitState::none;
       },
       {uploadFailedNotification()}},
      {"claim unknown once approved",
       true,
       int(UnknownOperation::claim),
       [](AppState& s) {
         // An approved claim already has its answer, so a late unknown outcome is rejected and
         // cannot undo it.
         s.session = session::Claiming{{"x"}, ClaimState::approved};
       },
       nullptr,
       {}},
      {"permissions unavailable",
       false,
       int(UnavailableOperation::permissions),
       [](AppState& s) {
         s.permissions = PermissionsState::requesting;
         s.permissionOperation = kSharedHeld;
       },
       [](AppState& s) {
         // The phase and its operation id are cleared together, or the request would look open for
         // good. An idle session has room to show the error.
         s.permissions = PermissionsState::unknown;
         s.permissionOperation.reset();
         s.session = session::ActionRequired{Reason::serviceUnavailable};
       },
       {}},
      {"permissions unknown leave a running recording",
       true,
       int(UnknownOperation::permissions),
       [](AppState& s) {
         // A recording must not be replaced by an error about something else, so only the
         // permission fields change and both the session and the quit stay.
         s.session = session::Recording{{"x"}};
         s.quit = QuitState::confirmationRequired;
         s.permissions = PermissionsState::requesting;
         s.permissionOperation = kSharedHeld;
       },
       [](AppState& s) {
         s.permissions = PermissionsState::unknown;
         s.permissionOperation.reset();
       },
       {}},
      {"update unavailable leaves a stopping recording and its quit",
       false,
       int(UnavailableOperation::update),
       [](AppState& s) {
         // The same protection holds while stopping. Replacing the session would lose the stop
         // that the quit is waiting for.
         s.session = session::Stopping{{"x"}};
         s.quit = QuitState::safeStopping;
         s.update = UpdateState::downloaded;
       },
       [](AppState& s) { s.update = UpdateState::deferred; },
       {}},
      {"update unavailable while idle",
       false,
       int(UnavailableOperation::update),
       [](AppState& s) { s.update = UpdateState::available; },
       [](AppState& s) {
         // Any update in hand is deferred, downloaded above and available here, but only the idle
         // session also shows the error.
         s.update = UpdateState::deferred;
         s.session = session::ActionRequired{Reason::serviceUnavailable};
       },
       {}},
      {"disconnect unknown keeps the request for a retry",
       true,
       int(UnknownOperation::disconnect),
       [](AppState& s) {
         // Two ids are involved: pendingDisconnectOperation is the request that can be retried,
         // disconnectOperation the attempt that has just ended.
         s.connection = ConnectionState::disconnecting;
         s.pendingDisconnectOperation = kSharedHeld;
         s.disconnectOperation = numberedUuid(901);
       },
       [](AppState& s) {
         // The attempt's id goes and the request's stays, which is what a retry continues from.
         // Being paired again, the application also needs its runtime back, so a preparation
         // starts under the first fresh id.
         s.connection = ConnectionState::paired;
         s.disconnectOperation.reset();
         s.session = session::ActionRequired{Reason::disconnectRetryRequired};
         s.adHocRecordingRuntimePreparationOperation = numberedUuid(1);
       },
       {effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}},
      {"disconnect unavailable ends the request",
       false,
       int(UnavailableOperation::disconnect),
       [](AppState& s) {
         s.connection = ConnectionState::disconnecting;
         s.pendingDisconnectOperation = kSharedHeld;
         s.disconnectOperation = numberedUuid(901);
       },
       [](AppState& s) {
         // Unlike the unknown outcome, this one drops both ids, so nothing is left to retry and
         // the reason is serviceUnavailable.
         s.connection = ConnectionState::paired;
         s.disconnectOperation.reset();
         s.pendingDisconnectOperation.reset();
         s.session = session::ActionRequired{Reason::serviceUnavailable};
         s.adHocRecordingRuntimePreparationOperation = numberedUuid(1);
       },
       {effect::PrepareAdHocRecordingRuntime{numberedUuid(1)}}},
      {"pairing unavailable releases its id",
       false,
       int(UnavailableOperation::pairing),
       [](AppState& s) {
         s.connection = ConnectionState::pairing;
         s.pairingOperation = kSharedHeld;
       },
       [](AppState& s) {
         // Pairing falls back to unpaired, so no runtime is prepared, in contrast to the
         // disconnect cases, which return to paired.
         s.connection = ConnectionState::unpaired;
         s.pairingOperation.reset();
         s.session = session::ActionRequired{Reason::serviceUnavailable};
       },
       {}},
      {"update unavailable without an update",
       false,
       int(UnavailableOperation::update),
       [](AppState&) {},
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState input;
    c.arrange(input);
    // The context is made anew for each case, so every case that issues an id expects
    // numberedUuid(1).
    const TransitionResult r =
        c.unknown
            ? applyUnknownExternalOutcome(input, UnknownOperation(c.operation), numberedContext())
            : applyServiceUnavailable(input, UnavailableOperation(c.operation), numberedContext());
    // Two cases end here: the approved claim, and an unavailable update when there is no update to
    // defer.
    if (c.expect == nullptr) {
      EXPECT_EQ(r, TransitionResult::rejected(input, TransitionRejection::invalidTransition));
      continue;
    }
    // The expectation starts as a copy of the input, so each case lists only what changes and the
    // comparison proves that every other field was left alone.
    AppState expected = input;
    c.expect(expected);
    EXPECT_EQ(r, TransitionResult::accepted(expected, c.effects));
  }
}

TEST(SharedTransitionStepsTest, AppendedFailureNotificationOnlyOnAcceptance) {
  const TransitionResult rejected =
      TransitionResult::rejected(AppState{}, TransitionRejection::invalidTransition);
  // A rejected result must stay without effects, so it comes back whole, rejection included.
  EXPECT_EQ(appendUploadFailedNotification(rejected), rejected);
  EXPECT_EQ(appendUploadFailedNotification(TransitionResult::accepted(AppState{})).effects,
            (Effects{uploadFailedNotification()}));
}

TEST(SharedTransitionStepsTest, OffersNoRecordingWhileTheAddressPromptIsOpen) {
  AppState s;
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  EXPECT_TRUE(canOfferAdHocRecording(s));
  // A failed upload concerns a finished recording and does not stand in the way of a new one.
  s.session = session::ActionRequired{Reason::uploadFailed};
  EXPECT_TRUE(canOfferAdHocRecording(s));
  // The state would allow an offer, as just shown, so each refusal comes from the prompt alone.
  for (auto prompt : {DeploymentConnectPromptState::visible, DeploymentConnectPromptState::invalid,
                      DeploymentConnectPromptState::saving}) {
    s.deploymentConnectPrompt = prompt;
    EXPECT_FALSE(canOfferAdHocRecording(s));
  }
  // The prompt is hidden again first, so the last refusal is due to the failed recording and not
  // to the prompt.
  s.deploymentConnectPrompt = DeploymentConnectPromptState::hidden;
  s.session = session::ActionRequired{Reason::recordingFailed};
  EXPECT_FALSE(canOfferAdHocRecording(s));
}

TEST(SharedTransitionStepsTest, MeetingChoicesStartWithTheRecommendation) {
  const MeetingContextRecommendation first{"meeting", "A", std::nullopt, std::nullopt, "t1"};
  const MeetingContextRecommendation second{"meeting", "B", std::nullopt, std::nullopt, "t2"};
  // Without a recommendation the index runs straight over the list: 0 gives A, 1 would give B, and
  // 2 or -1 gives no choice instead of reading out of range.
  const MeetingContextResponse withoutRecommendation{std::nullopt, {first, second}};
  EXPECT_EQ(associatedMeetingChoice(withoutRecommendation, 0), AssociatedRecordingPlan{first});
  EXPECT_EQ(associatedMeetingChoice(withoutRecommendation, 2), std::nullopt);
  EXPECT_EQ(associatedMeetingChoice(withoutRecommendation, -1), std::nullopt);
  // The recommendation takes index 0 and shifts the list by one: 0 gives B, 1 gives A from list
  // position 0, and 2 is past the end.
  const MeetingContextResponse recommended{second, {first}};
  EXPECT_EQ(associatedMeetingChoice(recommended, 0), AssociatedRecordingPlan{second});
  EXPECT_EQ(associatedMeetingChoice(recommended, 1), AssociatedRecordingPlan{first});
  EXPECT_EQ(associatedMeetingChoice(recommended, 2), std::nullopt);
}

TEST(SharedTransitionStepsTest, OnboardingSteps) {
  AppState mic;
  mic.onboarding = OnboardingState::microphoneSetup;
  // No microphone answer is on record, so the step asks the system. The id in the effect is also
  // stored, which lets the next call see that a request is open.
  const TransitionResult ask = continueOnboardingStep(mic, numberedContext());
  EXPECT_EQ(ask.effects, (Effects{effect::RequestSystemPermissionsFor{numberedUuid(1)}}));
  EXPECT_EQ(ask.state.permissionOperation, numberedUuid(1));
  EXPECT_EQ(ask.state.permissions, PermissionsState::requesting);
  // Asked already: nothing new.
  EXPECT_EQ(continueOnboardingStep(ask.state, numberedContext()),
            TransitionResult::accepted(ask.state));

  // The input mic was not changed by the call above, so no request is open here. A denied
  // microphone leads to the settings instead of another request, and the state stays the same.
  mic.microphonePermission = PermissionStatus::denied;
  EXPECT_EQ(continueOnboardingStep(mic, numberedContext()),
            TransitionResult::accepted(
                mic, {effect::OpenPermissionSettings{PermissionKind::microphone}}));

  AppState murmlet;
  murmlet.onboarding = OnboardingState::murmletSetup;
  // An outstanding deployment error does not hold up the last step; finishing onboarding clears it
  // to Idle.
  murmlet.session = session::ActionRequired{Reason::deploymentInvalid};
  const TransitionResult done = continueOnboardingStep(murmlet, numberedContext());
  EXPECT_EQ(done.state.onboarding, OnboardingState::ready);
  EXPECT_TRUE(done.state.onboardingSchemaIsCurrent);
  EXPECT_EQ(done.state.session, SessionState{session::Idle{}});
  // While pairing is under way its result is still open, so the step is refused and onboarding
  // cannot be finished over it.
  murmlet.connection = ConnectionState::pairing;
  EXPECT_EQ(continueOnboardingStep(murmlet, numberedContext()).rejection,
            TransitionRejection::invalidTransition);
}

}  // namespace
}  // namespace lw
