// The background rows of closed recordings: per-recording answers of uploads, finalizations,
// deletions, reprocessing and re-uploads, the launch recovery's rows, and the protected-work
// flag. Each answer changes the first row of its recording in a phase the rule accepts; with no
// such row it is stale.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

using Phase = BackgroundUploadWork::Phase;

constexpr std::string_view kSourceReuploadRequired = "source_reupload_required";

struct BackgroundWorkRules {
  const AppState& s;
  const TransitionContext& context;

  // A copy with the change applied to the row of this recording in one of the phases; nothing
  // when there is no such row.
  template <class Change>
  std::optional<AppState> changed(const std::string& id, BackgroundPhaseSet phases,
                                  Change&& change) const {
    const auto index = indexOfBackgroundUpload(s.backgroundUploads, id, phases);
    if (!index) return std::nullopt;
    AppState copy = s;
    copy.backgroundUploads.update(*index, std::forward<Change>(change));
    return copy;
  }
  std::optional<AppState> changedPhase(const std::string& id, Phase from, Phase to) const {
    return changed(id, {from}, [to](BackgroundUploadWork& row) { row.phase = to; });
  }

  // Moves the row to a phase; nothing else changes.
  TransitionResult moved(const std::string& id, Phase from, Phase to,
                         std::vector<AppEffect> effects = {}) const {
    auto copy = changedPhase(id, from, to);
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy), std::move(effects));
  }

  // The row's request failed for authentication: the connection is lost as well.
  TransitionResult lostAuthentication(const std::string& id, Phase from, Phase to,
                                      const ServiceEvent& loss) const {
    auto copy = changedPhase(id, from, to);
    if (!copy) return rejected(s);
    return afterAuthenticationLoss(*copy, loss, context);
  }

  TransitionResult removed(const std::string& id, Phase from) const {
    const auto index = indexOfBackgroundUpload(s.backgroundUploads, id, {from});
    if (!index) return rejected(s);
    AppState copy = s;
    removeBackgroundUploadAt(copy.backgroundUploads, *index);
    return TransitionResult::accepted(std::move(copy));
  }

  // Uploads and finalizations -------------------------------------------------------------------

  TransitionResult operator()(const event::UploadSucceededFor& e) const {
    return moved(e.recordingID, Phase::uploading, Phase::finalizing,
                 {effect::FinalizeClosedRecording{e.recordingID}});
  }
  TransitionResult operator()(const event::UploadFailedFor& e) const {
    return moved(e.recordingID, Phase::uploading, Phase::uploadFailed,
                 {uploadFailedNotificationFor(e.recordingID)});
  }
  // A wait for the keyring is no failure: no notice. A finalization's run that still had parts to
  // send leaves the recording waiting to be uploaded as well.
  TransitionResult operator()(const event::UploadAwaitsKeychainFor& e) const {
    auto copy = changed(e.recordingID, {Phase::uploading, Phase::finalizing},
                        [](BackgroundUploadWork& row) { row.phase = Phase::uploadAwaitingKeychain; });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::UploadPreflightFailedFor& e) const {
    auto copy = changed(e.recordingID, {Phase::uploading}, [&](BackgroundUploadWork& row) {
      row.phase = Phase::uploadFailed;
      row.actionErrorCode = e.reasonCode;
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::UploadAuthenticationRevokedFor& e) const {
    return lostAuthentication(e.recordingID, Phase::uploading, Phase::uploadFailed,
                              event::ConnectionRevoked{});
  }
  TransitionResult operator()(const event::UploadAuthenticationRequiredFor& e) const {
    return lostAuthentication(e.recordingID, Phase::uploading, Phase::uploadFailed,
                              event::AuthenticationRequired{});
  }
  TransitionResult operator()(const event::FinalizationSucceededFor& e) const {
    auto copy = changedPhase(e.recordingID, Phase::finalizing, Phase::backupRetained);
    if (!copy) return rejected(s);
    if (std::holds_alternative<session::Idle>(s.session)) {
      copy->trackHealth = RecordingHealth{TrackStatus::unknown, TrackStatus::unknown};
    }
    return TransitionResult::accepted(std::move(*copy), {uploadSucceededNotificationFor(e.recordingID)});
  }
  TransitionResult operator()(const event::FinalizationFailedFor& e) const {
    return moved(e.recordingID, Phase::finalizing, Phase::finalizationFailed,
                 {uploadFailedNotificationFor(e.recordingID)});
  }
  TransitionResult operator()(const event::FinalizationAuthenticationRevokedFor& e) const {
    return lostAuthentication(e.recordingID, Phase::finalizing, Phase::finalizationFailed,
                              event::ConnectionRevoked{});
  }
  TransitionResult operator()(const event::FinalizationAuthenticationRequiredFor& e) const {
    return lostAuthentication(e.recordingID, Phase::finalizing, Phase::finalizationFailed,
                              event::AuthenticationRequired{});
  }

  // Facts about a row -------------------------------------------------------------------------

  TransitionResult operator()(const event::ClosedRecordingDurationKnown& e) const {
    if (e.durationSeconds < 0) return rejected(s);
    auto copy = changed(e.recordingID, BackgroundPhaseSet::any(), [&](BackgroundUploadWork& row) {
      row.durationSeconds = e.durationSeconds;
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::QueuedRecordingDiscarded& e) const {
    AppState copy = s;
    removeBackgroundUploadRows(copy.backgroundUploads, e.recordingID);
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::ProtectedWorkChanged& e) const {
    AppState copy = s;
    // The spool's report cannot speak for the session's own recording, which may have started
    // after the scan: while its stop, upload or finalization is still to be done or retried, the
    // work stays protected, or those retries would no longer be offered.
    if (e.protectedWork == ProtectedWorkState::none && sessionHoldsRecordingWork(s.session)) {
      return TransitionResult::accepted(std::move(copy));
    }
    copy.protectedWork = e.protectedWork;
    return TransitionResult::accepted(std::move(copy));
  }

  // The launch recovery's rows: new recordings are appended in the order given; for one already
  // known only what its row lacks is filled in, never its phase.
  TransitionResult operator()(const event::RecoveredClosedRecordings& e) const {
    AppState copy = s;
    BackgroundUploadRows& rows = copy.backgroundUploads;
    std::set<std::string, std::less<>> known;
    for (const auto& row : s.backgroundUploads) known.insert(row.recordingID);
    for (const auto& reported : e.rows) {
      if (known.insert(reported.recordingID).second) {
        appendBackgroundUpload(rows, reported);
        continue;
      }
      const auto index = indexOfBackgroundUpload(rows, reported.recordingID, BackgroundPhaseSet::any());
      if (!index) continue;
      rows.update(*index, [&](BackgroundUploadWork& row) {
        if (!row.startedAt) row.startedAt = reported.startedAt;
        if (!row.durationSeconds) row.durationSeconds = reported.durationSeconds;
        if (!row.audioByteCount) row.audioByteCount = reported.audioByteCount;
      });
    }
    return startPendingUploads(std::move(copy));
  }

  // Backups and failed recordings -------------------------------------------------------------

  TransitionResult operator()(const event::BackupDeletionSucceeded& e) const {
    return removed(e.recordingID, Phase::deletingBackup);
  }
  TransitionResult operator()(const event::BackupDeletionFailed& e) const {
    return moved(e.recordingID, Phase::deletingBackup, Phase::backupDeletionFailed);
  }
  TransitionResult operator()(const event::AutomaticBackupCleanupSucceeded& e) const {
    auto copy = changed(e.recordingID, {Phase::backupRetained}, [&](BackgroundUploadWork& row) {
      row.phase = Phase::backupRemoved;
      row.canReupload = false;
      row.localAudioRemoved = true;
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::FailedRecordingDeletionSucceeded& e) const {
    return removed(e.recordingID, Phase::deletingFailedRecording);
  }
  TransitionResult operator()(const event::FailedRecordingDeletionFailed& e) const {
    auto copy = changed(e.recordingID, {Phase::deletingFailedRecording},
                        [&](BackgroundUploadWork& row) {
                          row.phase = Phase::failedRecordingDeletionFailed;
                          row.actionErrorCode = e.reasonCode;
                        });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }

  // Retained recordings on the server ---------------------------------------------------------

  TransitionResult operator()(const event::RetainedRecordingServerStatus& e) const {
    const bool knownState =
        optionalContains(e.processingState,
                         {"not_requested", "queued", "processing", "ready", "failed",
                          "action_required", kSourceReuploadRequired}) != false;
    const bool knownAvailability =
        optionalContains(e.sourceAvailability, {"available", "unavailable"}) != false;
    if (!knownState || !knownAvailability) return rejected(s);
    auto copy = changed(e.recordingID, kRetainedPhases, [&](BackgroundUploadWork& row) {
      row.serverProcessingState = e.processingState;
      row.sourceAvailability = e.sourceAvailability;
      row.canReprocess = e.canReprocess;
      // Only a backup still on this machine can be uploaded again.
      row.canReupload = e.canReupload && row.phase == Phase::backupRetained;
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }

  // Back to the retained phase the row had before the request.
  static void reprocessAnswered(BackgroundUploadWork& row) {
    row.phase = row.localAudioRemoved ? Phase::backupRemoved : Phase::backupRetained;
  }
  TransitionResult operator()(const event::ReprocessRequested& e) const {
    auto copy = changed(e.recordingID, {Phase::reprocessing}, [](BackgroundUploadWork& row) {
      reprocessAnswered(row);
      row.serverProcessingState = "queued";
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::ReprocessRequestFailed& e) const {
    auto copy = changed(e.recordingID, {Phase::reprocessing}, [&](BackgroundUploadWork& row) {
      reprocessAnswered(row);
      row.actionErrorCode = e.reasonCode;
      if (e.reasonCode == kSourceReuploadRequired) {
        row.sourceAvailability = "unavailable";
        row.serverProcessingState = std::string(kSourceReuploadRequired);
      }
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::ReuploadCompleted& e) const {
    auto copy = changed(e.recordingID, {Phase::reuploadingSource}, [&](BackgroundUploadWork& row) {
      row.phase = Phase::backupRetained;
      row.sourceAvailability = "available";
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
  TransitionResult operator()(const event::ReuploadFailed& e) const {
    auto copy = changed(e.recordingID, {Phase::reuploadingSource}, [&](BackgroundUploadWork& row) {
      row.phase = Phase::backupRetained;
      row.actionErrorCode = e.reasonCode;
    });
    if (!copy) return rejected(s);
    return TransitionResult::accepted(std::move(*copy));
  }
};

}  // namespace

TransitionResult transitionOnBackgroundWorkEvent(const AppState& state, const ServiceEvent& event,
                                                 const TransitionContext& context) {
  return visitFamily(BackgroundWorkEvents{}, state, event, BackgroundWorkRules{state, context});
}

}  // namespace lw::service_event
