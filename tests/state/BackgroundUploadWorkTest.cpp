/*
 * Exercises the helpers that search and edit the list of background upload rows, and the rules
 * that decide which actions a row offers. Rows are found by recording ID and a set of phases, and
 * one ID may occur more than once, so the tests check which of several matches is used. Edits keep
 * the order of the remaining rows. The availability rules then combine a row's phase with its
 * permission flags, its source or the surrounding AppState.
 */
#include "state/BackgroundUploadWork.h"

#include <gtest/gtest.h>

#include "state/IntentAvailability.h"

namespace lw {
namespace {

using Phase = BackgroundUploadWork::Phase;

BackgroundUploadWork workRow(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

// An empty list is a normal input: searches give nullopt, predicates give false and the ID list is
// empty, so callers need no check beforehand.
TEST(BackgroundUploadWorkTest, EmptyListFindsNothing) {
  const BackgroundUploadRows rows;
  EXPECT_FALSE(hasBackgroundUpload(rows, "a"));
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", BackgroundPhaseSet::any()), std::nullopt);
  EXPECT_FALSE(hasDeletableBackup(rows, "a"));
  EXPECT_FALSE(hasDeletableFailedRecording(rows, "a"));
  EXPECT_FALSE(canReprocessRecording(rows, "a"));
  EXPECT_FALSE(canReuploadRecordingSource(rows, "a"));
  EXPECT_TRUE(backgroundRecordingIDs(rows).empty());
}

TEST(BackgroundUploadWorkTest, SearchesReturnTheFirstRowOfIdAndPhase) {
  // Two rows share the ID "a" in different phases. A search must match both the ID and the phase,
  // and must not stop at the first row with the right ID.
  const BackgroundUploadRows rows = {workRow("b", Phase::uploadFailed), workRow("a", Phase::uploading),
                                     workRow("a", Phase::uploadFailed)};
  // Row 1 has the ID but is uploading, so the search goes on to row 2. With any phase allowed, the
  // next check stops at row 1.
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", kRetryableUploadPhases), 2u);
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", BackgroundPhaseSet::any()), 1u);
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", {Phase::finalizing}), std::nullopt);
  // IDs are compared case-sensitively.
  EXPECT_EQ(indexOfBackgroundUpload(rows, "A", BackgroundPhaseSet::any()), std::nullopt);
  // The ID list has one entry per row, in row order, with duplicates kept.
  EXPECT_EQ(backgroundRecordingIDs(rows), (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_EQ(firstBackgroundUploadIndex(rows, [](const auto& r) { return r.recordingID == "a"; }),
            1u);
}

TEST(BackgroundUploadWorkTest, RowsChangeInPlaceAppendAtTheEndAndRemoveWithoutReordering) {
  BackgroundUploadRows rows = {workRow("a", Phase::uploadFailed), workRow("b", Phase::uploading),
                               workRow("a", Phase::uploading), workRow("c", Phase::backupRetained)};

  // The first row of "a" is not uploading: the third row changes, at its place.
  ASSERT_TRUE(changeBackgroundUpload(rows, "a", {Phase::uploading},
                                     [](BackgroundUploadWork& r) { r.phase = Phase::finalizing; }));
  EXPECT_EQ(rows,
            (BackgroundUploadRows{workRow("a", Phase::uploadFailed), workRow("b", Phase::uploading),
                                  workRow("a", Phase::finalizing), workRow("c", Phase::backupRetained)}));
  // The previous call moved the only uploading row of "a" to finalizing, so the same call now
  // finds no match and returns false.
  EXPECT_FALSE(changeBackgroundUpload(
      rows, "a", {Phase::uploading}, [](BackgroundUploadWork& r) { r.phase = Phase::finalizing; }));

  // Appending returns the index of the new row, here 4 because four rows were present. It does not
  // merge with the rows that already have this ID.
  EXPECT_EQ(appendBackgroundUpload(rows, workRow("a", Phase::uploadPending)), 4u);
  EXPECT_EQ(rows.back(), workRow("a", Phase::uploadPending));

  // Removal by index takes just the "b" row. The rows behind it move up by one, so indexes past
  // the removed row are out of date afterwards.
  removeBackgroundUploadAt(rows, 1);
  EXPECT_EQ(backgroundRecordingIDs(rows), (std::vector<std::string>{"a", "a", "c", "a"}));

  // Removal by ID takes the rows of "a" in whatever phase they are, three of them here, and an ID
  // that is not present changes nothing.
  removeBackgroundUploadRows(rows, "a");
  EXPECT_EQ(rows, (BackgroundUploadRows{workRow("c", Phase::backupRetained)}));
  removeBackgroundUploadRows(rows, "missing");
  EXPECT_EQ(rows.size(), 1u);
}

TEST(BackgroundUploadWorkTest, RetainedRowPredicatesNeedServerPermissionAndSource) {
  // Both permission flags get the same value, so any difference between the two predicates below
  // comes from the phase or the source.
  auto retained = [](Phase phase, bool allowed, std::optional<std::string> source) {
    BackgroundUploadWork r = workRow("a", phase);
    r.canReprocess = allowed;
    r.canReupload = allowed;
    r.sourceAvailability = std::move(source);
    return BackgroundUploadRows{r};
  };
  EXPECT_TRUE(canReprocessRecording(retained(Phase::backupRetained, true, "available"), "a"));
  EXPECT_TRUE(canReprocessRecording(retained(Phase::backupRemoved, true, "available"), "a"));
  // An unknown source does not count as available, so a missing value refuses reprocessing just as
  // "unavailable" does.
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, true, std::nullopt), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, true, "unavailable"), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, false, "available"), "a"));
  // A row that is already being reprocessed is refused, even with permission and an available
  // source.
  EXPECT_FALSE(canReprocessRecording(retained(Phase::reprocessing, true, "available"), "a"));

  // Reupload wants the opposite source condition, "unavailable", and accepts backupRetained but
  // not backupRemoved. With the same permission and phase, an available source permits
  // reprocessing and an unavailable one permits reupload.
  EXPECT_TRUE(
      canReuploadRecordingSource(retained(Phase::backupRetained, true, "unavailable"), "a"));
  EXPECT_FALSE(
      canReuploadRecordingSource(retained(Phase::backupRemoved, true, "unavailable"), "a"));
  EXPECT_FALSE(canReuploadRecordingSource(retained(Phase::backupRetained, true, "available"), "a"));

  // A failed deletion leaves the row deletable, so the user can try again. The same holds for
  // failed recordings below.
  EXPECT_TRUE(hasDeletableBackup({workRow("a", Phase::backupDeletionFailed)}, "a"));
  EXPECT_FALSE(hasDeletableBackup({workRow("a", Phase::backupRemoved)}, "a"));
  EXPECT_TRUE(hasDeletableFailedRecording({workRow("a", Phase::failedRecordingDeletionFailed)}, "a"));
  EXPECT_FALSE(hasDeletableFailedRecording({workRow("a", Phase::recoveryBlocked)}, "a"));
}

TEST(BackgroundUploadWorkTest, BackgroundIntentOffersRetriesOnlyWhilePaired) {
  AppState paired;
  paired.connection = ConnectionState::paired;

  // The phase selects the kind of retry: failed and pending uploads share one intent, and a
  // pending finalization has its own.
  EXPECT_EQ(backgroundIntent(workRow("a", Phase::uploadFailed), paired),
            UserIntent{intent::RetryBackgroundUpload{"a"}});
  EXPECT_EQ(backgroundIntent(workRow("a", Phase::uploadPending), paired),
            UserIntent{intent::RetryBackgroundUpload{"a"}});
  EXPECT_EQ(backgroundIntent(workRow("a", Phase::finalizationPending), paired),
            UserIntent{intent::RetryBackgroundFinalization{"a"}});
  // These phases offer no retry even while paired: one is blocked, one has its backup retained and
  // one is already running.
  for (Phase phase : {Phase::recoveryBlocked, Phase::backupRetained, Phase::uploading}) {
    EXPECT_EQ(backgroundIntent(workRow("a", phase), paired), std::nullopt) << static_cast<int>(phase);
  }

  AppState revoked = paired;
  revoked.connection = ConnectionState::revoked;
  EXPECT_EQ(backgroundIntent(workRow("a", Phase::uploadFailed), revoked), std::nullopt);

  AppState awaitingDeletion = paired;
  // A pending deletion withholds the retry from its own row only, so "a" offers nothing while "b"
  // can still be retried.
  awaitingDeletion.pendingFailedRecordingDeletionID = "a";
  EXPECT_EQ(backgroundIntent(workRow("a", Phase::uploadFailed), awaitingDeletion), std::nullopt);
  EXPECT_EQ(backgroundIntent(workRow("b", Phase::uploadFailed), awaitingDeletion),
            UserIntent{intent::RetryBackgroundUpload{"b"}});
}

// The result has three values: nullopt when there was nothing to look up, otherwise whether the
// value is in the list. Callers must not treat nullopt as a plain false.
TEST(BackgroundUploadWorkTest, OptionalContainsKeepsAbsenceApart) {
  EXPECT_EQ(optionalContains(std::nullopt, {"available", "unavailable"}), std::nullopt);
  EXPECT_EQ(optionalContains(std::string{}, {"available", "unavailable"}), false);
  EXPECT_EQ(optionalContains(std::string{"unavailable"}, {"available", "unavailable"}), true);
  // The match is exact, so a difference in case counts as a present value that is not in the list.
  EXPECT_EQ(optionalContains(std::string{"Available"}, {"available", "unavailable"}), false);
}

}  // namespace
}  // namespace lw
