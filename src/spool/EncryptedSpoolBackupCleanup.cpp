// Retained backups: the local copy of a finalized recording stays while it is retained and goes
// once a cleanup is prepared — only after the manifest on disk is proved to be the one the server
// finalized. The removal is ordered and every step skips what is already gone, so a removal stopped
// anywhere is completed by running it again; the sidecar says removed only at the very end.

#include <algorithm>
#include <array>

#include "records/RecordingValidators.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

using RetentionState = RecordingRetentionSidecar::Retention::State;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

void reachRemoval(SpoolFaultInjecting* fault, SpoolRemovalStep step) {
  if (fault != nullptr) fault->reachedRemovalStep(step);
}

// The files beside the manifest that could rebuild or describe the recording, in removal order.
// The creation and in-progress markers a crash may have left go too: beside a receipt they would
// make every later scan refuse the folder.
constexpr std::array<std::string_view, 7> kRemovedFiles = {
    spool_layout::kTransferOperation, spool_layout::kTransferOperationTemporary,
    spool_layout::kRetentionStateTemporary, spool_layout::kLocalRecordingPolicy,
    spool_layout::kLocalRecordingPolicyTemporary, spool_layout::kInProgressMarker,
    spool_layout::kBeginMarker};

// The folders that must be empty once the parts are gone, in removal order.
constexpr std::array<std::string_view, 4> kRemovedFolders = {
    "microphone", "system", spool_layout::kTransactionsFolder, spool_layout::kPrivateFolder};

// The server finalized exactly this manifest: same recording, same server id, the same canonical
// finalize digest as the one it confirmed.
bool isFinalizedAsConfirmed(const SpoolManifest& manifest, const RecordingRetentionSidecar& sidecar,
                            std::string_view recordingID) {
  const auto& confirmed = sidecar.finalization().canonicalFinalizeSHA256;
  return manifest.finalization.state == SpoolFinalizationState::finalized &&
         sidecar.clientRecordingID() == recordingID &&
         sidecar.serverRecordingID() == manifest.serverRecordingID && confirmed &&
         canonicalFinalizeDigest(manifest) == confirmed;
}

RecordingRetentionSidecar::Retention::Receipt receiptOf(const SpoolManifest& manifest) {
  return {manifest.deviceID, manifest.deploymentID, manifest.startedAt,
          manifest.mediaDurationSeconds()};
}

}  // namespace

void EncryptedSpool::beginRetainedSourceUse(std::string_view recordingID) {
  const auto guard = lock();
  if (shared_->retainedSourceInUse.contains(recordingID)) fail(SpoolError::Case::cleanupFailed);
  const auto sidecar = loadRetentionSidecarLocked(guard, recordingID);
  if (!sidecar || sidecar->retention().state != RetentionState::retained) {
    fail(SpoolError::Case::cleanupFailed);
  }
  if (readManifest(openRecordingDirectoryLocked(guard, recordingID)).finalization.state !=
      SpoolFinalizationState::finalized) {
    fail(SpoolError::Case::cleanupFailed);
  }
  shared_->retainedSourceInUse.emplace(recordingID, this);
}

void EncryptedSpool::endRetainedSourceUse(std::string_view recordingID) {
  const auto guard = lock();
  // Any instance over the root may end the use: it belongs to the root's source, not the instance.
  if (const auto found = shared_->retainedSourceInUse.find(recordingID);
      found != shared_->retainedSourceInUse.end()) {
    shared_->retainedSourceInUse.erase(found);
  }
}

EncryptedSpool::ProvenBackup EncryptedSpool::proveBackupLocked(const OperationLock& guard,
                                                               std::string_view recordingID) {
  if (shared_->retainedSourceInUse.contains(recordingID)) fail(SpoolError::Case::cleanupFailed);
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  auto sidecar = loadRetentionSidecarLocked(guard, recordingID);
  if (!sidecar || !isFinalizedAsConfirmed(manifest, *sidecar, recordingID)) {
    fail(SpoolError::Case::finalizationNotConfirmed);
  }
  validateRecordingLayoutLocked(guard, folder, manifest);
  return ProvenBackup{std::move(*sidecar), receiptOf(manifest)};
}

void EncryptedSpool::prepareAutomaticCleanup(std::string_view recordingID,
                                             const RetentionStatusObservation& status, WallDate now) {
  withRecordingKeys([&](const OperationLock& guard) {
    ProvenBackup backup = proveBackupLocked(guard, recordingID);
    saveRetentionSidecarLocked(
        guard, backup.sidecar.preparingAutomaticCleanup(status, std::move(backup.receipt), now),
        recordingID);
  });
}

void EncryptedSpool::prepareExplicitDeletion(std::string_view recordingID, WallDate confirmedAt,
                                             std::string_view evidenceID, WallDate now) {
  withRecordingKeys([&](const OperationLock& guard) {
    ProvenBackup backup = proveBackupLocked(guard, recordingID);
    saveRetentionSidecarLocked(
        guard,
        backup.sidecar.preparingExplicitUserDelete(confirmedAt, std::string(evidenceID),
                                                   std::move(backup.receipt), now),
        recordingID);
  });
}

void EncryptedSpool::removeRetainedBackup(std::string_view recordingID, WallDate removedAt) {
  withRecordingKeys([&](const OperationLock& guard) {
    removeRetainedBackupLocked(guard, recordingID, removedAt);
  });
}

void EncryptedSpool::removeBackupFilesLocked(const OperationLock&, const fs::path& folder,
                                             const RecordingRetentionSidecar& sidecar,
                                             std::string_view recordingID) {
  // Without a manifest an earlier removal already took the parts and stopped later on.
  if (pathEntryExists(folder / spool_layout::kManifest)) {
    const SpoolManifest manifest = readManifest(folder);
    if (manifest.clientRecordingID != recordingID ||
        !isFinalizedAsConfirmed(manifest, sidecar, recordingID)) {
      fail(SpoolError::Case::invalidManifest);
    }
    for (const SpoolPart& part : manifest.parts) {
      removeRegularFile(folder / spool_layout::trackFolderName(part.track) /
                            spool_layout::partFileName(part.sequence),
                        SpoolPresence::optional);
      reachRemoval(fault(), SpoolRemovalStep::fileRemoved);
    }
  }
  for (std::string_view name : kRemovedFiles) {
    removeRegularFile(folder / name, SpoolPresence::optional);
    reachRemoval(fault(), SpoolRemovalStep::fileRemoved);
  }
  for (std::string_view name : kRemovedFolders) {
    const fs::path child = folder / name;
    if (!pathEntryExists(child)) continue;
    requireSafeDirectory(child);
    // Anything the manifest does not name stops the removal: it is not the spool's to judge.
    if (!listFolderEntries(child).empty()) fail(SpoolError::Case::cleanupFailed);
    removeEmptyFolder(child);  // a failure is the platform's error
    reachRemoval(fault(), SpoolRemovalStep::folderRemoved);
  }
}

void EncryptedSpool::removeRetainedBackupLocked(const OperationLock& guard,
                                                std::string_view recordingID, WallDate removedAt) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const auto sidecar = loadRetentionSidecarLocked(guard, recordingID);
  if (!sidecar || sidecar->retention().state != RetentionState::cleanupPending ||
      !sidecar->retention().cleanupTombstone) {
    fail(SpoolError::Case::finalizationNotConfirmed);
  }
  const fs::path manifestFile = folder / spool_layout::kManifest;
  // Run again once its key went, outside the lock: the parts and side files went in the first run.
  if (guard.keys() == nullptr || !guard.keys()->deleted.contains(recordingID)) {
    removeBackupFilesLocked(guard, folder, *sidecar, recordingID);
  }
  deleteRecordingKeyLocked(guard, recordingID);
  reachRemoval(fault(), SpoolRemovalStep::keyDeleted);
  // A manifest write stopped by a crash leaves its temporary copy; the receipt stands alone.
  removeRegularFile(folder / spool_layout::kManifestTemporary, SpoolPresence::optional);
  removeRegularFile(manifestFile, SpoolPresence::optional);
  reachRemoval(fault(), SpoolRemovalStep::fileRemoved);
  saveRetentionSidecarLocked(guard, sidecar->markingBackupRemoved(removedAt), recordingID);
}

void EncryptedSpool::completeDueCleanups(WallDate now) {
  const std::vector<std::string> names = rootEntryNames();
  // One recording at a time: its key is deleted between them, never under the lock.
  for (const auto& name : names) {
    try {
      withRecordingKeys([&](const OperationLock& guard) {
        if (!isValidSpoolIdentifier(name) ||
            !pathHasFileType(root() / name, SpoolFileType::directory)) {
          return;
        }
        const auto sidecar = loadRetentionSidecarLocked(guard, name);
        if (!sidecar || sidecar->retention().state != RetentionState::cleanupPending ||
            !sidecar->retention().cleanupTombstone) {
          return;
        }
        const auto preparedAt = records::parseRFC3339UTCTimestamp(
            sidecar->retention().cleanupTombstone->preparedAt);
        if (!preparedAt) return;
        // Never before the preparation: the sidecar refuses a removal that precedes it.
        removeRetainedBackupLocked(guard, name, std::max(*preparedAt, now));
      });
    } catch (const std::exception&) {
      // Still pending: the next launch tries again.
    }
  }
}

}  // namespace lw
