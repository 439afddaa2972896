#include "state/BackgroundUploadWork.h"

#include <gtest/gtest.h>

#include "state/IntentAvailability.h"

namespace lw {
namespace {

using Phase = BackgroundUploadWork::Phase;

BackgroundUploadWork row(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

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
  const BackgroundUploadRows rows = {row("b", Phase::uploadFailed), row("a", Phase::uploading),
                                     row("a", Phase::uploadFailed)};
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", kRetryableUploadPhases), 2u);
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", BackgroundPhaseSet::any()), 1u);
  EXPECT_EQ(indexOfBackgroundUpload(rows, "a", {Phase::finalizing}), std::nullopt);
  EXPECT_EQ(indexOfBackgroundUpload(rows, "A", BackgroundPhaseSet::any()), std::nullopt);
  EXPECT_EQ(backgroundRecordingIDs(rows), (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_EQ(firstBackgroundUploadIndex(rows, [](const auto& r) { return r.recordingID == "a"; }),
            1u);
}

TEST(BackgroundUploadWorkTest, RowsChangeInPlaceAppendAtTheEndAndRemoveWithoutReordering) {
  BackgroundUploadRows rows = {row("a", Phase::uploadFailed), row("b", Phase::uploading),
                               row("a", Phase::uploading), row("c", Phase::backupRetained)};

  // The first row of "a" is not uploading: the third row changes, at its place.
  ASSERT_TRUE(changeBackgroundUpload(rows, "a", {Phase::uploading},
                                     [](BackgroundUploadWork& r) { r.phase = Phase::finalizing; }));
  EXPECT_EQ(rows,
            (BackgroundUploadRows{row("a", Phase::uploadFailed), row("b", Phase::uploading),
                                  row("a", Phase::finalizing), row("c", Phase::backupRetained)}));
  EXPECT_FALSE(changeBackgroundUpload(
      rows, "a", {Phase::uploading}, [](BackgroundUploadWork& r) { r.phase = Phase::finalizing; }));

  EXPECT_EQ(appendBackgroundUpload(rows, row("a", Phase::uploadPending)), 4u);
  EXPECT_EQ(rows.back(), row("a", Phase::uploadPending));

  removeBackgroundUploadAt(rows, 1);
  EXPECT_EQ(backgroundRecordingIDs(rows), (std::vector<std::string>{"a", "a", "c", "a"}));

  removeBackgroundUploadRows(rows, "a");
  EXPECT_EQ(rows, (BackgroundUploadRows{row("c", Phase::backupRetained)}));
  removeBackgroundUploadRows(rows, "missing");
  EXPECT_EQ(rows.size(), 1u);
}

TEST(BackgroundUploadWorkTest, RetainedRowPredicatesNeedServerPermissionAndSource) {
  auto retained = [](Phase phase, bool allowed, std::optional<std::string> source) {
    BackgroundUploadWork r = row("a", phase);
    r.canReprocess = allowed;
    r.canReupload = allowed;
    r.sourceAvailability = std::move(source);
    return BackgroundUploadRows{r};
  };
  EXPECT_TRUE(canReprocessRecording(retained(Phase::backupRetained, true, "available"), "a"));
  EXPECT_TRUE(canReprocessRecording(retained(Phase::backupRemoved, true, "available"), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, true, std::nullopt), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, true, "unavailable"), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::backupRetained, false, "available"), "a"));
  EXPECT_FALSE(canReprocessRecording(retained(Phase::reprocessing, true, "available"), "a"));

  EXPECT_TRUE(
      canReuploadRecordingSource(retained(Phase::backupRetained, true, "unavailable"), "a"));
  EXPECT_FALSE(
      canReuploadRecordingSource(retained(Phase::backupRemoved, true, "unavailable"), "a"));
  EXPECT_FALSE(canReuploadRecordingSource(retained(Phase::backupRetained, true, "available"), "a"));

  EXPECT_TRUE(hasDeletableBackup({row("a", Phase::backupDeletionFailed)}, "a"));
  EXPECT_FALSE(hasDeletableBackup({row("a", Phase::backupRemoved)}, "a"));
  EXPECT_TRUE(hasDeletableFailedRecording({row("a", Phase::failedRecordingDeletionFailed)}, "a"));
  EXPECT_FALSE(hasDeletableFailedRecording({row("a", Phase::recoveryBlocked)}, "a"));
}

TEST(BackgroundUploadWorkTest, BackgroundIntentOffersRetriesOnlyWhilePaired) {
  AppState paired;
  paired.connection = ConnectionState::paired;

  EXPECT_EQ(backgroundIntent(row("a", Phase::uploadFailed), paired),
            UserIntent{intent::RetryBackgroundUpload{"a"}});
  EXPECT_EQ(backgroundIntent(row("a", Phase::uploadPending), paired),
            UserIntent{intent::RetryBackgroundUpload{"a"}});
  EXPECT_EQ(backgroundIntent(row("a", Phase::finalizationPending), paired),
            UserIntent{intent::RetryBackgroundFinalization{"a"}});
  for (Phase phase : {Phase::recoveryBlocked, Phase::backupRetained, Phase::uploading}) {
    EXPECT_EQ(backgroundIntent(row("a", phase), paired), std::nullopt) << static_cast<int>(phase);
  }

  AppState revoked = paired;
  revoked.connection = ConnectionState::revoked;
  EXPECT_EQ(backgroundIntent(row("a", Phase::uploadFailed), revoked), std::nullopt);

  AppState awaitingDeletion = paired;
  awaitingDeletion.pendingFailedRecordingDeletionID = "a";
  EXPECT_EQ(backgroundIntent(row("a", Phase::uploadFailed), awaitingDeletion), std::nullopt);
  EXPECT_EQ(backgroundIntent(row("b", Phase::uploadFailed), awaitingDeletion),
            UserIntent{intent::RetryBackgroundUpload{"b"}});
}

TEST(BackgroundUploadWorkTest, OptionalContainsKeepsAbsenceApart) {
  EXPECT_EQ(optionalContains(std::nullopt, {"available", "unavailable"}), std::nullopt);
  EXPECT_EQ(optionalContains(std::string{}, {"available", "unavailable"}), false);
  EXPECT_EQ(optionalContains(std::string{"unavailable"}, {"available", "unavailable"}), true);
  EXPECT_EQ(optionalContains(std::string{"Available"}, {"available", "unavailable"}), false);
}

}  // namespace
}  // namespace lw
