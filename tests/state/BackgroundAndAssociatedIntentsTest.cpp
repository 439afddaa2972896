/*
 * Runs user intents through the transition function and checks what comes back: the next state,
 * the effects to perform and any rejection. One half covers background upload rows, with their
 * retries and two-step deletions; the other covers the associated recording flow from choosing a
 * meeting to abandoning a run. Multi-step tests feed the state returned by one intent into the
 * next, since nothing is kept between calls. Fixed time and numbered IDs make whole results
 * comparable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "state/TransitionTestContext.h"
#include "state/Transitions.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::numberedContext;
using testing::numberedUuid;
using Effects = std::vector<AppEffect>;
using Phase = BackgroundUploadWork::Phase;

const ContinuousInstant kNow{500s};
// The high number keeps this ID apart from the low ones drawn during a transition, so a test can
// tell a kept ID from a renewed one.
const Uuid kHeld = numberedUuid(901);
const AssociatedCaptureActive kActive{"rec-associated"};
const MeetingContextRecommendation kStandup{"meeting", "Standup", std::nullopt, std::nullopt, "t1"};
const MeetingContextRecommendation kReview{"meeting", "Review", std::nullopt, std::nullopt, "t2"};

// Each call gets a new context, so the first ID a transition draws is numberedUuid(1), even when
// several intents are sent in one test.
TransitionResult send(const AppState& state, const UserIntent& intent) {
  return transitionOnUserIntent(state, intent, numberedContext(kNow));
}

BackgroundUploadWork row(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

// Retries are offered only while paired, so the connection is set here; otherwise the row phases
// would not be what decides the outcome.
AppState pairedWithRows(std::vector<BackgroundUploadWork> rows) {
  AppState s;
  s.connection = ConnectionState::paired;
  s.backgroundUploads = std::move(rows);
  return s;
}

TEST(BackgroundAndAssociatedIntentsTest, UploadAllRetriesEachRowInOrder) {
  // The rows mix both kinds of retry with one that has none: "a" and "d" need an upload, "c" needs
  // finalization, and "b" is to be skipped.
  const AppState s =
      pairedWithRows({row("a", Phase::uploadFailed), row("b", Phase::backupRetained),
                      row("c", Phase::finalizationPending), row("d", Phase::uploadPending)});
  const TransitionResult r = send(s, intent::UploadAllBackgroundRecordings{});
  EXPECT_EQ(r.effects,
            (Effects{effect::UploadClosedRecording{"a"}, effect::FinalizeClosedRecording{"c"},
                     effect::UploadClosedRecording{"d"}}));
  // Each retried row moves to its running phase in the same step that emits its effect, while "b"
  // keeps its phase and place.
  EXPECT_EQ(r.state.backgroundUploads,
            (BackgroundUploadRows{row("a", Phase::uploading), row("b", Phase::backupRetained),
                                  row("c", Phase::finalizing), row("d", Phase::uploading)}));
  EXPECT_FALSE(r.rejection);

  for (const AppState& nothing : {pairedWithRows({row("b", Phase::backupRetained)}), AppState{},
                                  // Not paired: no row offers its retry.
                                  [] {
                                    AppState unpaired =
                                        pairedWithRows({row("a", Phase::uploadFailed)});
                                    unpaired.connection = ConnectionState::revoked;
                                    return unpaired;
                                  }()}) {
    // Comparing the whole result shows that a request with nothing to retry is rejected and hands
    // the state back unchanged, instead of being accepted without effects.
    EXPECT_EQ(send(nothing, intent::UploadAllBackgroundRecordings{}),
              TransitionResult::rejected(nothing, TransitionRejection::invalidTransition));
  }
}

TEST(BackgroundAndAssociatedIntentsTest, RetryNeedsARetryableRow) {
  // A row that is already uploading cannot be retried, so repeating the intent does not start a
  // second upload.
  const AppState s = pairedWithRows({row("a", Phase::uploading)});
  EXPECT_EQ(send(s, intent::RetryBackgroundUpload{"a"}).rejection,
            TransitionRejection::invalidTransition);
}

TEST(BackgroundAndAssociatedIntentsTest, BackupDeletionIsConfirmedForTheRequestedRecordingOnly) {
  AppState s = pairedWithRows({row("a", Phase::backupRetained), row("b", Phase::backupRemoved)});
  // The request only records which recording awaits confirmation. Deletion begins with the
  // confirmation.
  const TransitionResult requested = send(s, intent::RequestDeleteBackup{"a"});
  EXPECT_EQ(requested.state.pendingBackupDeletionID, "a");

  // The confirmation names its recording and must match the pending one. A mismatch leaves "a"
  // pending, so the right confirmation still works afterwards.
  EXPECT_EQ(send(requested.state, intent::ConfirmDeleteBackup{"b"}),
            TransitionResult::rejected(requested.state, TransitionRejection::invalidTransition));
  const TransitionResult confirmed = send(requested.state, intent::ConfirmDeleteBackup{"a"});
  // The effect carries a newly drawn ID, while the row moves to deletingBackup and the pending
  // request is cleared in the same transition.
  EXPECT_EQ(confirmed.effects, (Effects{effect::DeleteConfirmedLocalBackup{"a", numberedUuid(1)}}));
  EXPECT_EQ(confirmed.state.backgroundUploads[0].phase, Phase::deletingBackup);
  EXPECT_FALSE(confirmed.state.pendingBackupDeletionID);

  // The backup is gone already: nothing to delete even though the request matches.
  s.pendingBackupDeletionID = "b";
  EXPECT_EQ(send(s, intent::ConfirmDeleteBackup{"b"}).rejection,
            TransitionRejection::invalidTransition);
  // Cancelling clears the pending ID even though the row itself has no backup left to delete.
  EXPECT_EQ(send(s, intent::CancelDeleteBackup{}).state.pendingBackupDeletionID, std::nullopt);
}

TEST(BackgroundAndAssociatedIntentsTest, FailedRecordingDeletion) {
  AppState s = pairedWithRows({row("a", Phase::uploadFailed)});
  // The pending ID is set directly, so this test covers the confirmation step alone.
  s.pendingFailedRecordingDeletionID = "a";
  const TransitionResult r = send(s, intent::ConfirmDeleteFailedRecording{"a"});
  EXPECT_EQ(r.effects, (Effects{effect::DeleteFailedRecording{"a", numberedUuid(1)}}));
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::deletingFailedRecording);
  EXPECT_FALSE(r.state.pendingFailedRecordingDeletionID);
}

TEST(BackgroundAndAssociatedIntentsTest, ChoosingAndCancellingAMeeting) {
  AppState s;
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  // One recommendation comes first, followed by a list of alternatives. The index in the intent
  // runs across both, so 1 picks kReview, the first alternative.
  s.associatedCapture = associated::Selecting{{kStandup, {kReview}}};
  const TransitionResult chosen = send(s, intent::SelectAssociatedMeeting{1});
  EXPECT_EQ(chosen.state.associatedCapture,
            AssociatedCaptureFlow{associated::Confirming{{kReview}}});
  // With two meetings to choose from, index 2 is just past the end and is rejected with the state
  // unchanged.
  EXPECT_EQ(send(s, intent::SelectAssociatedMeeting{2}),
            TransitionResult::rejected(s, TransitionRejection::invalidTransition));
  // Before authorization no start has been issued, so leaving the selection has nothing to cancel.
  EXPECT_TRUE(send(s, intent::CancelAssociatedSelection{}).effects.empty());

  const TransitionResult authorized = send(chosen.state, intent::AuthorizeAssociatedRecording{});
  // The expected state is the authorized one with only the flow reset to Idle, so cancelling must
  // not disturb any other field.
  AppState cancelled = authorized.state;
  cancelled.associatedCapture = associated::Idle{};
  // The ID in the effect is the one drawn by the authorization, so the cancellation refers to that
  // very start.
  EXPECT_EQ(send(authorized.state, intent::CancelAssociatedSelection{}),
            TransitionResult::accepted(cancelled,
                                       {effect::CancelAssociatedRecordingStart{numberedUuid(1)}}));
  // Selecting has no confirmed plan yet, and the rejection reports unmet prerequisites instead of
  // an invalid transition.
  EXPECT_EQ(send(s, intent::AuthorizeAssociatedRecording{}).rejection,
            TransitionRejection::recordingPrerequisitesNotMet);
}

TEST(BackgroundAndAssociatedIntentsTest, RetriesKeepTheStartIdAndRenewTheAbandonId) {
  const AssociatedRecordingPlan plan{kStandup};
  AppState start;
  start.connection = ConnectionState::paired;
  // The default is true, so the false at the end of the retry effect below can only come from this
  // preference.
  start.recordingAutomationPreferences.keepsRecordingsOfAnyLength = false;
  start.session = session::ActionRequired{ActionRequiredReason::associatedCreateOutcomeUnknown};
  start.associatedCapture = associated::CreateOutcomeUnknown{plan, kHeld};
  const TransitionResult retried = send(start, intent::RetryAssociatedRecordingStart{});
  // The outcome of the first create is unknown, so the retry reuses its plan and kHeld. A new ID
  // would turn it into a separate attempt.
  EXPECT_EQ(retried.effects, (Effects{effect::RetryAssociatedRecording{plan, kHeld, false}}));
  const AssociatedCaptureFlow preparing = associated::Preparing{plan, kHeld};
  EXPECT_EQ(retried.state.associatedCapture, preparing);
  // The retry also clears the ActionRequired session, which has to leave together with the
  // CreateOutcomeUnknown flow.
  EXPECT_EQ(retried.state.session, SessionState{session::Idle{}});

  AppState abandon;
  abandon.session = session::Recording{{"system-mix"}};
  abandon.associatedCapture = associated::CancellationUnknown{kActive, kHeld};
  const TransitionResult again = send(abandon, intent::RetryAssociatedAbandon{});
  // An abandon retry works the other way round: the active recording is kept, but kHeld gives way
  // to a newly drawn ID.
  const AssociatedCaptureFlow cancelling = associated::Cancelling{kActive, numberedUuid(1)};
  EXPECT_EQ(again.state.associatedCapture, cancelling);
}

}  // namespace
}  // namespace lw
