// Background rows of closed recordings: the answers about one recording, and the rows the launch
// recovery reports.

#include <gtest/gtest.h>

#include <chrono>

#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Places the given rows, in the given order, on top of the ready state. Tests rely on that order
// when they look at a row by index.
AppState withRows(BackgroundUploadRows rows) {
  AppState s = readyState();
  s.backgroundUploads = std::move(rows);
  return s;
}

// A recording id may occur in more than one row, so an answer is matched by id and phase. The
// first rec-1 row has already failed and is passed over; the second is uploading and moves on to
// finalizing.
TEST(ServiceEventBackgroundWorkTest, AnswerChangesTheFirstRowInAnAcceptedPhase) {
  const AppState s = withRows({backgroundRow("rec-1", Phase::uploadFailed),
                               backgroundRow("rec-1", Phase::uploading),
                               backgroundRow("rec-2", Phase::uploading)});
  const TransitionResult r = onEvent(s, event::UploadSucceededFor{"rec-1"});
  EXPECT_EQ(r.effects, (Effects{effect::FinalizeClosedRecording{"rec-1"}}));
  EXPECT_EQ(r.state.backgroundUploads,
            (BackgroundUploadRows{backgroundRow("rec-1", Phase::uploadFailed),
                                  backgroundRow("rec-1", Phase::finalizing),
                                  backgroundRow("rec-2", Phase::uploading)}));

  // A failed preflight marks the row as failed and keeps the reported code for display. Nothing is
  // retried automatically, hence no effects.
  const TransitionResult preflight =
      onEvent(s, event::UploadPreflightFailedFor{"rec-2", "authentication_required"});
  EXPECT_EQ(preflight.state.backgroundUploads[2].phase, Phase::uploadFailed);
  EXPECT_EQ(preflight.state.backgroundUploads[2].actionErrorCode, "authentication_required");
  EXPECT_TRUE(preflight.effects.empty());
}

// A run held by the keyring is no failure: the row waits for the keyring, without a notice, and
// the user may still retry or delete it.
TEST(ServiceEventBackgroundWorkTest, AnUploadHeldByTheKeyringWaitsWithoutANotice) {
  const AppState s = withRows({backgroundRow("rec-1", Phase::uploading)});
  const TransitionResult r = onEvent(s, event::UploadAwaitsKeychainFor{"rec-1"});
  EXPECT_EQ(r.state.backgroundUploads[0].phase, Phase::uploadAwaitingKeychain);
  EXPECT_TRUE(r.effects.empty());
  // The row is no longer uploading, so a repeated report finds no row in a phase it applies to and
  // is refused.
  EXPECT_EQ(onEvent(r.state, event::UploadAwaitsKeychainFor{"rec-1"}), refused(r.state));

  // Retrying moves the row back to uploading and issues the upload again, just as for a row that
  // failed.
  const TransitionResult retried =
      transitionOnUserIntent(r.state, intent::RetryBackgroundUpload{"rec-1"}, numberedContext());
  EXPECT_EQ(retried.state.backgroundUploads[0].phase, Phase::uploading);
  EXPECT_EQ(retried.effects, (Effects{effect::UploadClosedRecording{"rec-1"}}));
  EXPECT_TRUE(hasDeletableFailedRecording(r.state.backgroundUploads, "rec-1"));

  // A finalization whose run still had parts to send waits to be uploaded the same way.
  const AppState finalizing = withRows({backgroundRow("rec-2", Phase::finalizing)});
  const TransitionResult held = onEvent(finalizing, event::UploadAwaitsKeychainFor{"rec-2"});
  EXPECT_EQ(held.state.backgroundUploads[0].phase, Phase::uploadAwaitingKeychain);
  EXPECT_TRUE(held.effects.empty());
}

TEST(ServiceEventBackgroundWorkTest, FinalizedRowIsRetainedAndTheIdleHealthForgotten) {
  AppState s = withRows({backgroundRow("rec-1", Phase::finalizing)});
  // Health left over from the recorded tracks, with one track degraded so that a reset to the
  // default value is visible.
  s.trackHealth = {TrackStatus::degraded, TrackStatus::healthy};
  const TransitionResult idle = onEvent(s, event::FinalizationSucceededFor{"rec-1"});
  EXPECT_EQ(idle.state.backgroundUploads[0].phase, Phase::backupRetained);
  EXPECT_EQ(idle.state.trackHealth, RecordingHealth{});
  EXPECT_EQ(idle.effects, (Effects{uploadSucceededNotificationFor("rec-1")}));

  // While another recording runs, the track health describes that one. The finished row must then
  // leave it alone, which is why it is compared with the input.
  s.session = session::Recording{{"meeting-app"}};
  EXPECT_EQ(onEvent(s, event::FinalizationSucceededFor{"rec-1"}).state.trackHealth, s.trackHealth);
}

TEST(ServiceEventBackgroundWorkTest, DeletionsRemoveExactlyTheirRow) {
  // Two rows share the id rec-1, but only the second is being deleted. A deletion that went by id
  // alone would also remove the retained backup.
  const AppState s = withRows({backgroundRow("rec-1", Phase::backupRetained),
                               backgroundRow("rec-1", Phase::deletingBackup),
                               backgroundRow("rec-2", Phase::deletingFailedRecording)});
  EXPECT_EQ(onEvent(s, event::BackupDeletionSucceeded{"rec-1"}).state.backgroundUploads,
            (BackgroundUploadRows{backgroundRow("rec-1", Phase::backupRetained),
                                  backgroundRow("rec-2", Phase::deletingFailedRecording)}));
  // A failed deletion keeps the row in place and only changes its phase, so the recording does not
  // vanish from the list while its files may remain.
  EXPECT_EQ(onEvent(s, event::BackupDeletionFailed{"rec-1"}).state.backgroundUploads[1].phase,
            Phase::backupDeletionFailed);
  // Here the reported code is stored too, so that the row can say why the failed recording could
  // not be deleted.
  const TransitionResult failed =
      onEvent(s, event::FailedRecordingDeletionFailed{"rec-2", "local_cleanup_failed"});
  EXPECT_EQ(failed.state.backgroundUploads[2].phase, Phase::failedRecordingDeletionFailed);
  EXPECT_EQ(failed.state.backgroundUploads[2].actionErrorCode, "local_cleanup_failed");
  EXPECT_EQ(onEvent(s, event::FailedRecordingDeletionSucceeded{"rec-2"}).state.backgroundUploads.size(),
            2u);

  // A discarded queued recording leaves no row of its id; no row is no error.
  EXPECT_EQ(onEvent(s, event::QueuedRecordingDiscarded{"rec-1"}).state.backgroundUploads,
            BackgroundUploadRows{backgroundRow("rec-2", Phase::deletingFailedRecording)});
  // Accepted with an unchanged state, and not refused: the recording is gone either way, which is
  // what the event reports.
  EXPECT_EQ(onEvent(s, event::QueuedRecordingDiscarded{"rec-3"}), TransitionResult::accepted(s));
}

TEST(ServiceEventBackgroundWorkTest, DurationNeedsARowAndAPlausibleLength) {
  // Zero is the lowest length that is taken over; -1 is refused. The row's phase, here
  // recoveryBlocked, does not stand in the way of learning its duration.
  const AppState s = withRows({backgroundRow("rec-1", Phase::recoveryBlocked)});
  EXPECT_EQ(onEvent(s, event::ClosedRecordingDurationKnown{"rec-1", 0}).state.backgroundUploads[0].durationSeconds,
            0);
  EXPECT_EQ(onEvent(s, event::ClosedRecordingDurationKnown{"rec-1", -1}), refused(s));
  // A duration for an unknown id creates no row: the event is refused.
  EXPECT_EQ(onEvent(s, event::ClosedRecordingDurationKnown{"rec-2", 5}), refused(s));
}

TEST(ServiceEventBackgroundWorkTest, RetainedRecordingOnTheServer) {
  // The row starts with values from an earlier status, so the test can tell an overwritten field
  // from one that was merely left alone.
  BackgroundUploadWork retained = backgroundRow("rec-1", Phase::backupRetained);
  retained.serverProcessingState = "processing";
  retained.sourceAvailability = "available";
  const AppState s = withRows({retained, backgroundRow("rec-2", Phase::backupRemoved)});

  // The status replaces the earlier one as a whole: an absent source availability clears the
  // stored "available" and does not keep it.
  const TransitionResult status = onEvent(
      s, event::RetainedRecordingServerStatus{"rec-1", "ready", std::nullopt, true, true});
  EXPECT_EQ(status.state.backgroundUploads[0].serverProcessingState, "ready");
  EXPECT_EQ(status.state.backgroundUploads[0].sourceAvailability, std::nullopt);
  EXPECT_TRUE(status.state.backgroundUploads[0].canReprocess);
  EXPECT_TRUE(status.state.backgroundUploads[0].canReupload);
  // Without a local backup nothing can be uploaded again.
  EXPECT_FALSE(onEvent(s, event::RetainedRecordingServerStatus{"rec-2", std::nullopt, "unavailable",
                                                               false, true})
                   .state.backgroundUploads[1]
                   .canReupload);
  // A processing state that is not recognised refuses the whole answer, so the row keeps its
  // earlier values and none of the other fields are taken over.
  EXPECT_EQ(onEvent(s, event::RetainedRecordingServerStatus{"rec-1", "archived", std::nullopt,
                                                            false, false}),
            refused(s));
  EXPECT_EQ(onEvent(s, event::RetainedRecordingServerStatus{"rec-1", std::nullopt, "", false, false}),
            refused(s));

  // Once the local audio is gone, the phase, the removed flag and the ability to upload again must
  // change together. Otherwise the row would offer an upload with nothing to send.
  const TransitionResult cleaned = onEvent(s, event::AutomaticBackupCleanupSucceeded{"rec-1"});
  EXPECT_EQ(cleaned.state.backgroundUploads[0].phase, Phase::backupRemoved);
  EXPECT_TRUE(cleaned.state.backgroundUploads[0].localAudioRemoved);
  EXPECT_FALSE(cleaned.state.backgroundUploads[0].canReupload);
}

TEST(ServiceEventBackgroundWorkTest, ReprocessAndReuploadAnswers) {
  BackgroundUploadWork removed = backgroundRow("rec-1", Phase::reprocessing);
  // The phase is reprocessing while the request runs, so this flag is what remembers where the row
  // belongs afterwards. It sends rec-1 back to backupRemoved, while rec-2 without it returns to
  // backupRetained.
  removed.localAudioRemoved = true;
  const AppState s = withRows({removed, backgroundRow("rec-2", Phase::reprocessing),
                               backgroundRow("rec-3", Phase::reuploadingSource)});

  const TransitionResult requested = onEvent(s, event::ReprocessRequested{"rec-1"});
  EXPECT_EQ(requested.state.backgroundUploads[0].phase, Phase::backupRemoved);
  EXPECT_EQ(requested.state.backgroundUploads[0].serverProcessingState, "queued");

  // This code says more than that the request failed: the server no longer has the source. It
  // therefore also sets the source availability and the processing state, beside the error code.
  const TransitionResult lostSource =
      onEvent(s, event::ReprocessRequestFailed{"rec-2", "source_reupload_required"});
  // Refers into lostSource, a named result that lives until the end of the test, so the reference
  // stays valid.
  const BackgroundUploadWork& row = lostSource.state.backgroundUploads[1];
  EXPECT_EQ(row.phase, Phase::backupRetained);
  EXPECT_EQ(row.actionErrorCode, "source_reupload_required");
  EXPECT_EQ(row.sourceAvailability, "unavailable");
  EXPECT_EQ(row.serverProcessingState, "source_reupload_required");

  // A completed upload restores the source on the server, so the row returns to its retained phase
  // and the source counts as available again.
  const TransitionResult reuploaded = onEvent(s, event::ReuploadCompleted{"rec-3"});
  EXPECT_EQ(reuploaded.state.backgroundUploads[2].phase, Phase::backupRetained);
  EXPECT_EQ(reuploaded.state.backgroundUploads[2].sourceAvailability, "available");
  EXPECT_EQ(onEvent(s, event::ReuploadFailed{"rec-3", "conflict"}).state.backgroundUploads[2].actionErrorCode,
            "conflict");
}

// The launch recovery's rows: new recordings are appended in the order given and start
// uploading when they may; a recording already known keeps its row and only gains what it lacks.
TEST(ServiceEventBackgroundWorkTest, LaunchRecoveryMerge) {
  // Two different times, so that the merged row shows which side won.
  const WallDate known{1'000s};
  const WallDate reported{2'000s};
  // The known row has a start time and a byte count but no duration. Only the duration may come
  // from the report.
  BackgroundUploadWork existing = backgroundRow("b", Phase::uploadFailed);
  existing.startedAt = known;
  existing.audioByteCount = 10;
  AppState s = withRows({existing, backgroundRow("z", Phase::backupRetained)});

  BackgroundUploadWork reportedB = backgroundRow("b", Phase::uploadPending);
  reportedB.startedAt = reported;
  reportedB.durationSeconds = 30;
  reportedB.audioByteCount = 99;
  // The same new recording is reported twice. The first entry decides its place and its phase, and
  // the second only fills the gaps: a duration of 12 s and a start time. Its recoveryBlocked phase
  // is ignored.
  BackgroundUploadWork first = backgroundRow("a", Phase::uploadPending);
  BackgroundUploadWork again = backgroundRow("a", Phase::recoveryBlocked);
  again.durationSeconds = 12;
  again.startedAt = reported;
  const BackgroundUploadWork retainedC = backgroundRow("c", Phase::backupRetained);
  const event::RecoveredClosedRecordings recovered{{first, reportedB, retainedC, again}};

  // The report lists a, b, c, a, and the state held b, z. The result is b, z, a, c: known rows
  // keep their places and new ones follow in order of first mention.
  const TransitionResult r = onEvent(s, recovered);
  // Built from the known row: the failed phase, the earlier start time and the count of 10
  // survive, although the report says pending, 2000 s and 99.
  BackgroundUploadWork mergedB = existing;
  mergedB.durationSeconds = 30;
  BackgroundUploadWork mergedA = first;
  mergedA.phase = Phase::uploading;
  mergedA.durationSeconds = 12;
  mergedA.startedAt = reported;
  EXPECT_EQ(r.state.backgroundUploads,
            (BackgroundUploadRows{mergedB, backgroundRow("z", Phase::backupRetained), mergedA,
                                  retainedC}));
  // Only the new pending row starts an upload. The known failed row is not restarted by the
  // recovery.
  EXPECT_EQ(r.effects, (Effects{effect::UploadClosedRecording{"a"}}));

  // While disconnected the rows are merged the same way but wait.
  s.connection = ConnectionState::revoked;
  // Starts again from the original rows, since the first merge went into its own result. The new
  // row a is again at index 2, behind b and z, but keeps its pending phase.
  const TransitionResult waiting = onEvent(s, recovered);
  EXPECT_TRUE(waiting.effects.empty());
  EXPECT_EQ(waiting.state.backgroundUploads[2].phase, Phase::uploadPending);

  // The connection is still revoked here, and a change of the protected work is taken over all the
  // same.
  EXPECT_EQ(onEvent(s, event::ProtectedWorkChanged{ProtectedWorkState::protected_}).state.protectedWork,
            ProtectedWorkState::protected_);
}

}  // namespace
}  // namespace lw
