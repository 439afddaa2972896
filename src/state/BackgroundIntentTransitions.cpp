// Intents that act on one closed recording among the background upload rows.

#include <optional>
#include <utility>
#include <vector>

#include "state/IntentAvailability.h"
#include "state/Transitions.h"
#include "state/UserIntentRules.h"

namespace lw::intent_rules {

namespace {

using Phase = BackgroundUploadWork::Phase;

// Moves the first row with this id and a phase in the set to `phase` and asks for `work`;
// rejected when there is no such row.
TransitionResult moveRow(const IntentInput& in, const std::string& id, BackgroundPhaseSet from,
                         Phase phase, AppEffect work) {
  AppState next = in.state;
  const bool moved = changeBackgroundUpload(
      next.backgroundUploads, id, from, [phase](BackgroundUploadWork& row) { row.phase = phase; });
  if (!moved) return in.rejected();
  return TransitionResult::accepted(std::move(next), {std::move(work)});
}

}  // namespace

TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundUpload& intent) {
  if (!in.available()) return in.rejected();
  return moveRow(in, intent.recordingID, kRetryableUploadPhases, Phase::uploading,
                 effect::UploadClosedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundFinalization& intent) {
  if (!in.available()) return in.rejected();
  return moveRow(in, intent.recordingID, kRetryableFinalizationPhases, Phase::finalizing,
                 effect::FinalizeClosedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::RequestDeleteBackup& intent) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.pendingBackupDeletionID = intent.recordingID;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteBackup& intent) {
  // Only the recording the user asked about, and only while its backup may still go.
  if (in.state.pendingBackupDeletionID != intent.recordingID ||
      !indexOfBackgroundUpload(in.state.backgroundUploads, intent.recordingID,
                               kDeletableBackupPhases)) {
    return in.rejected();
  }
  TransitionResult result =
      moveRow(in, intent.recordingID, kDeletableBackupPhases, Phase::deletingBackup,
              effect::DeleteConfirmedLocalBackup{intent.recordingID, in.context.newUuid()});
  result.state.pendingBackupDeletionID.reset();
  return result;
}

TransitionResult apply(const IntentInput& in, const intent::CancelDeleteBackup&) {
  if (!in.state.pendingBackupDeletionID) return in.rejected();
  AppState next = in.state;
  next.pendingBackupDeletionID.reset();
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::RequestDeleteFailedRecording& intent) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.pendingFailedRecordingDeletionID = intent.recordingID;
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteFailedRecording& intent) {
  if (in.state.pendingFailedRecordingDeletionID != intent.recordingID ||
      !indexOfBackgroundUpload(in.state.backgroundUploads, intent.recordingID,
                               kDeletableFailedRecordingPhases)) {
    return in.rejected();
  }
  TransitionResult result = moveRow(
      in, intent.recordingID, kDeletableFailedRecordingPhases, Phase::deletingFailedRecording,
      effect::DeleteFailedRecording{intent.recordingID, in.context.newUuid()});
  result.state.pendingFailedRecordingDeletionID.reset();
  return result;
}

TransitionResult apply(const IntentInput& in, const intent::CancelDeleteFailedRecording&) {
  if (!in.state.pendingFailedRecordingDeletionID) return in.rejected();
  AppState next = in.state;
  next.pendingFailedRecordingDeletionID.reset();
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ReprocessRecording& intent) {
  if (!in.available()) return in.rejected();
  return moveRow(in, intent.recordingID, BackgroundPhaseSet::any(), Phase::reprocessing,
                 effect::RequestRecordingReprocess{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::ReuploadRecordingSource& intent) {
  if (!in.available()) return in.rejected();
  return moveRow(in, intent.recordingID, BackgroundPhaseSet::any(), Phase::reuploadingSource,
                 effect::ReuploadRetainedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::UploadAllBackgroundRecordings&) {
  AppState running = in.state;
  std::vector<AppEffect> effects;
  // Each row's own retry, applied in row order to the state the earlier rows left.
  for (const BackgroundUploadWork& row : in.state.backgroundUploads) {
    const std::optional<UserIntent> retry = backgroundIntent(row, running);
    if (!retry) continue;
    TransitionResult step = transitionOnUserIntent(running, *retry, in.context);
    running = std::move(step.state);
    for (AppEffect& e : step.effects) effects.push_back(std::move(e));
  }
  if (effects.empty()) return in.rejected();
  return TransitionResult::accepted(std::move(running), std::move(effects));
}

}  // namespace lw::intent_rules
