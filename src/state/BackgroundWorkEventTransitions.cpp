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

  // The copy and the row of this recording in one of the phases, if there is one.
  struct Found {
    AppState copy;
    std::size_t index = 0;
    BackgroundUploadWork& row() { return copy.backgroundUploads[index]; }
  };
  std::optional<Found> find(const std::string& id, BackgroundPhaseSet phases) const {
    const auto index = indexOfBackgroundUpload(s.backgroundUploads, id, phases);
    if (!index) return std::nullopt;
    return Found{s, *index};
  }

  // Moves the row to a phase; nothing else changes.
  TransitionResult moved(const std::string& id, Phase from, Phase to,
                         std::vector<AppEffect> effects = {}) const {
    auto found = find(id, {from});
    if (!found) return rejected(s);
    found->row().phase = to;
    return TransitionResult::accepted(std::move(found->copy), std::move(effects));
  }

  // The row's request failed for authentication: the connection is lost as well.
  TransitionResult lostAuthentication(const std::string& id, Phase from, Phase to,
                                      const ServiceEvent& loss) const {
    auto found = find(id, {from});
    if (!found) return rejected(s);
    found->row().phase = to;
    return afterAuthenticationLoss(found->copy, loss, context);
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
                 {uploadFailedNotification()});
  }
  TransitionResult operator()(const event::UploadPreflightFailedFor& e) const {
    auto found = find(e.recordingID, {Phase::uploading});
    if (!found) return rejected(s);
    found->row().phase = Phase::uploadFailed;
    found->row().actionErrorCode = e.reasonCode;
    return TransitionResult::accepted(std::move(found->copy));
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
    auto found = find(e.recordingID, {Phase::finalizing});
    if (!found) return rejected(s);
    found->row().phase = Phase::backupRetained;
    if (std::holds_alternative<session::Idle>(s.session)) {
      found->copy.trackHealth = RecordingHealth{TrackStatus::unknown, TrackStatus::unknown};
    }
    return TransitionResult::accepted(std::move(found->copy), {uploadSucceededNotification()});
  }
  TransitionResult operator()(const event::FinalizationFailedFor& e) const {
    return moved(e.recordingID, Phase::finalizing, Phase::finalizationFailed,
                 {uploadFailedNotification()});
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
    auto found = find(e.recordingID, BackgroundPhaseSet::any());
    if (!found) return rejected(s);
    found->row().durationSeconds = e.durationSeconds;
    return TransitionResult::accepted(std::move(found->copy));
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
      BackgroundUploadWork& row = rows[*index];
      if (!row.startedAt) row.startedAt = reported.startedAt;
      if (!row.durationSeconds) row.durationSeconds = reported.durationSeconds;
      if (!row.audioByteCount) row.audioByteCount = reported.audioByteCount;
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
    auto found = find(e.recordingID, {Phase::backupRetained});
    if (!found) return rejected(s);
    found->row().phase = Phase::backupRemoved;
    found->row().canReupload = false;
    found->row().localAudioRemoved = true;
    return TransitionResult::accepted(std::move(found->copy));
  }
  TransitionResult operator()(const event::FailedRecordingDeletionSucceeded& e) const {
    return removed(e.recordingID, Phase::deletingFailedRecording);
  }
  TransitionResult operator()(const event::FailedRecordingDeletionFailed& e) const {
    auto found = find(e.recordingID, {Phase::deletingFailedRecording});
    if (!found) return rejected(s);
    found->row().phase = Phase::failedRecordingDeletionFailed;
    found->row().actionErrorCode = e.reasonCode;
    return TransitionResult::accepted(std::move(found->copy));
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
    auto found = find(e.recordingID, kRetainedPhases);
    if (!found) return rejected(s);
    BackgroundUploadWork& row = found->row();
    row.serverProcessingState = e.processingState;
    row.sourceAvailability = e.sourceAvailability;
    row.canReprocess = e.canReprocess;
    // Only a backup still on this machine can be uploaded again.
    row.canReupload = e.canReupload && row.phase == Phase::backupRetained;
    return TransitionResult::accepted(std::move(found->copy));
  }

  // Back to the retained phase the row had before the request.
  static void reprocessAnswered(BackgroundUploadWork& row) {
    row.phase = row.localAudioRemoved ? Phase::backupRemoved : Phase::backupRetained;
  }
  TransitionResult operator()(const event::ReprocessRequested& e) const {
    auto found = find(e.recordingID, {Phase::reprocessing});
    if (!found) return rejected(s);
    reprocessAnswered(found->row());
    found->row().serverProcessingState = "queued";
    return TransitionResult::accepted(std::move(found->copy));
  }
  TransitionResult operator()(const event::ReprocessRequestFailed& e) const {
    auto found = find(e.recordingID, {Phase::reprocessing});
    if (!found) return rejected(s);
    BackgroundUploadWork& row = found->row();
    reprocessAnswered(row);
    row.actionErrorCode = e.reasonCode;
    if (e.reasonCode == kSourceReuploadRequired) {
      row.sourceAvailability = "unavailable";
      row.serverProcessingState = std::string(kSourceReuploadRequired);
    }
    return TransitionResult::accepted(std::move(found->copy));
  }
  TransitionResult operator()(const event::ReuploadCompleted& e) const {
    auto found = find(e.recordingID, {Phase::reuploadingSource});
    if (!found) return rejected(s);
    found->row().phase = Phase::backupRetained;
    found->row().sourceAvailability = "available";
    return TransitionResult::accepted(std::move(found->copy));
  }
  TransitionResult operator()(const event::ReuploadFailed& e) const {
    auto found = find(e.recordingID, {Phase::reuploadingSource});
    if (!found) return rejected(s);
    found->row().phase = Phase::backupRetained;
    found->row().actionErrorCode = e.reasonCode;
    return TransitionResult::accepted(std::move(found->copy));
  }
};

}  // namespace

TransitionResult transitionOnBackgroundWorkEvent(const AppState& state, const ServiceEvent& event,
                                                 const TransitionContext& context) {
  return visitFamily(BackgroundWorkEvents{}, state, event, BackgroundWorkRules{state, context});
}

}  // namespace lw::service_event
