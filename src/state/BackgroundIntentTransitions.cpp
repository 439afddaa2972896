// Intents that act on one closed recording among the background upload rows.

#include <optional>
#include <string>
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
  // The row is changed in a copy, which is simply dropped when no row matches.
  AppState next = in.state;
  const bool moved = changeBackgroundUpload(
      next.backgroundUploads, id, from, [phase](BackgroundUploadWork& row) { row.phase = phase; });
  if (!moved) return in.rejected();
  return TransitionResult::accepted(std::move(next), {std::move(work)});
}

// A deletion the user asks for and then confirms: the recording id waits in this field.
using PendingDeletion = std::optional<std::string> AppState::*;

// The member pointer selects the field, so backups and failed recordings share these steps while
// each keeps its own pending id. A new request replaces an earlier one: after asking for A and
// then B, only B can be confirmed.
TransitionResult requestDeletion(const IntentInput& in, PendingDeletion pending,
                                 const std::string& id) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.*pending = id;
  return TransitionResult::accepted(std::move(next));
}

// Only the recording the user asked about, and only while its row may still go.
template <class Deletion>
TransitionResult confirmDeletion(const IntentInput& in, PendingDeletion pending,
                                 const std::string& id, BackgroundPhaseSet from, Phase phase) {
  // An empty pending field differs from any id, so a confirmation without a request is rejected.
  // The row is checked again because its phase may have changed since the user asked.
  if (in.state.*pending != id || !indexOfBackgroundUpload(in.state.backgroundUploads, id, from)) {
    return in.rejected();
  }
  // The row was just found with the same id and phases. Clearing the pending id in the result
  // afterwards makes a second confirmation fail the check above.
  TransitionResult result = moveRow(in, id, from, phase, Deletion{id, in.context.newUuid()});
  (result.state.*pending).reset();
  return result;
}

TransitionResult cancelDeletion(const IntentInput& in, PendingDeletion pending) {
  // With nothing pending there is nothing to cancel, so the intent is rejected instead of being
  // accepted without a change.
  if (!(in.state.*pending)) return in.rejected();
  AppState next = in.state;
  (next.*pending).reset();
  return TransitionResult::accepted(std::move(next));
}

}  // namespace

TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundUpload& intent) {
  if (!in.available()) return in.rejected();
  // The phase set is a second condition beside availability: the row must still be in a phase that
  // allows an upload retry when it is moved.
  return moveRow(in, intent.recordingID, kRetryableUploadPhases, Phase::uploading,
                 effect::UploadClosedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::RetryBackgroundFinalization& intent) {
  if (!in.available()) return in.rejected();
  return moveRow(in, intent.recordingID, kRetryableFinalizationPhases, Phase::finalizing,
                 effect::FinalizeClosedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::RequestDeleteBackup& intent) {
  return requestDeletion(in, &AppState::pendingBackupDeletionID, intent.recordingID);
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteBackup& intent) {
  // The template argument fixes which deletion effect is sent; the field, phase set and new phase
  // must belong to the same kind of deletion.
  return confirmDeletion<effect::DeleteConfirmedLocalBackup>(
      in, &AppState::pendingBackupDeletionID, intent.recordingID, kDeletableBackupPhases,
      Phase::deletingBackup);
}

TransitionResult apply(const IntentInput& in, const intent::CancelDeleteBackup&) {
  return cancelDeletion(in, &AppState::pendingBackupDeletionID);
}

TransitionResult apply(const IntentInput& in, const intent::RequestDeleteFailedRecording& intent) {
  return requestDeletion(in, &AppState::pendingFailedRecordingDeletionID, intent.recordingID);
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmDeleteFailedRecording& intent) {
  return confirmDeletion<effect::DeleteFailedRecording>(
      in, &AppState::pendingFailedRecordingDeletionID, intent.recordingID,
      kDeletableFailedRecordingPhases, Phase::deletingFailedRecording);
}

TransitionResult apply(const IntentInput& in, const intent::CancelDeleteFailedRecording&) {
  return cancelDeletion(in, &AppState::pendingFailedRecordingDeletionID);
}

TransitionResult apply(const IntentInput& in, const intent::ReprocessRecording& intent) {
  if (!in.available()) return in.rejected();
  // Every phase is admitted here, so availability alone decides whether a recording in its present
  // phase may be reprocessed.
  return moveRow(in, intent.recordingID, BackgroundPhaseSet::any(), Phase::reprocessing,
                 effect::RequestRecordingReprocess{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::ReuploadRecordingSource& intent) {
  if (!in.available()) return in.rejected();
  // As with reprocessing, the phase is not filtered here; availability is the only gate before the
  // row is moved.
  return moveRow(in, intent.recordingID, BackgroundPhaseSet::any(), Phase::reuploadingSource,
                 effect::ReuploadRetainedRecording{intent.recordingID});
}

TransitionResult apply(const IntentInput& in, const intent::UploadAllBackgroundRecordings&) {
  // Collects the changes of all rows. The loop walks the rows of the input state, because this
  // state is replaced in every step and its rows could not be iterated meanwhile.
  AppState running = in.state;
  std::vector<AppEffect> effects;
  // Each row's own retry, applied in row order to the state the earlier rows left.
  for (const BackgroundUploadWork& row : in.state.backgroundUploads) {
    const std::optional<UserIntent> retry = backgroundIntent(row, running);
    if (!retry) continue;
    // Goes through the full transition function, so a row is held to the same checks as when the
    // user retries it alone.
    TransitionResult step = transitionOnUserIntent(running, *retry, in.context);
    running = std::move(step.state);
    for (AppEffect& e : step.effects) effects.push_back(std::move(e));
  }
  // No effect means that no row had anything to retry. With three rows of which the first and
  // third can be retried, the effects of those two are returned in that order.
  if (effects.empty()) return in.rejected();
  return TransitionResult::accepted(std::move(running), std::move(effects));
}

}  // namespace lw::intent_rules
