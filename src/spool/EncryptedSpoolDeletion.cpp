// Failed-recording deletion. A marker at the root is on disk, confirmed, before anything is
// deleted, and says complete only after the key and the folder are gone: a deletion stopped at any
// point is finished by running it again, or by the next launch.

#include "core/Text.h"
#include "records/RecordingValidators.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

bool isConfirmed(const FailedDeletionMarker& marker) {
  return marker.serverDeletionConfirmed || marker.localDeletionConfirmed == true;
}

void reachRemoval(SpoolFaultInjecting* fault, SpoolRemovalStep step) {
  if (fault != nullptr) fault->reachedRemovalStep(step);
}

}  // namespace

std::optional<FailedDeletionMarker> EncryptedSpool::loadFailedDeletionMarker(
    std::string_view recordingID) {
  const auto guard = lock();
  return loadFailedDeletionMarkerLocked(guard, recordingID);
}

std::optional<FailedDeletionMarker> EncryptedSpool::loadFailedDeletionMarkerLocked(
    const OperationLock&, std::string_view recordingID) {
  if (!isValidSpoolIdentifier(recordingID)) fail(SpoolError::Case::invalidIdentifier);
  const fs::path file = root() / spool_layout::failedDeletionMarkerName(recordingID);
  if (!pathEntryExists(file)) return std::nullopt;
  requireSafeRegularFile(file);
  const auto contents = readBoundedRegularFile(file, spool_layout::kFailedDeletionMarkerReadLimit);
  return decodeFailedDeletionMarker(
      std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()),
      recordingID);
}

void EncryptedSpool::saveFailedDeletionMarker(const FailedDeletionMarker& marker) {
  const auto guard = lock();
  saveFailedDeletionMarkerLocked(guard, marker);
}

void EncryptedSpool::saveFailedDeletionMarkerLocked(const OperationLock& guard,
                                                    const FailedDeletionMarker& marker) {
  // The id names both files at the root: never a path of the caller's making.
  const std::string& id = marker.clientRecordingID;
  if (!isValidSpoolIdentifier(id)) fail(SpoolError::Case::invalidIdentifier);
  ensureRootDirectoryLocked(guard);
  writeRecordFile(encodeFailedDeletionMarker(marker),
                  root() / spool_layout::failedDeletionMarkerTemporaryName(id),
                  root() / spool_layout::failedDeletionMarkerName(id), SpoolReplace::ifExisting,
                  spool_layout::kFailedDeletionMarkerReadLimit, fault());
}

void EncryptedSpool::beginFailedRecordingDeletion(std::string_view recordingID,
                                                  WallDate confirmedAt,
                                                  std::string_view evidenceID) {
  withRecordingKeys([&](const OperationLock& guard) {
    beginFailedRecordingDeletionLocked(guard, recordingID, confirmedAt, evidenceID);
  });
}

void EncryptedSpool::beginFailedRecordingDeletionLocked(const OperationLock& guard,
                                                        std::string_view recordingID,
                                                        WallDate confirmedAt,
                                                        std::string_view evidenceID) {
  const std::string confirmedText = text::formatRfc3339Seconds(confirmedAt);
  if (!records::isBoundedIdentifier(evidenceID) ||
      !records::isRFC3339UTCTimestamp(confirmedText)) {
    fail(SpoolError::Case::invalidIdentifier);
  }
  if (shared_->retainedSourceInUse.contains(recordingID)) fail(SpoolError::Case::cleanupFailed);
  if (const auto marker = loadFailedDeletionMarkerLocked(guard, recordingID);
      marker && (isConfirmed(*marker) || marker->complete)) {
    return;
  }
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const SpoolManifest manifest = readManifest(folder);
  if (manifest.clientRecordingID != recordingID || !manifest.endedAt ||
      manifest.finalization.state == SpoolFinalizationState::finalized ||
      hasIssuedPartLocked(guard, recordingID)) {
    fail(SpoolError::Case::finalizationNotConfirmed);
  }
  if (const auto sidecar = loadRetentionSidecarLocked(guard, recordingID);
      sidecar &&
      sidecar->finalization().state == RecordingRetentionSidecar::Finalization::State::confirmed) {
    fail(SpoolError::Case::finalizationNotConfirmed);
  }
  try {
    validateRecordingLayoutLocked(guard, folder, manifest);
  } catch (const SpoolError& error) {
    // A key proven gone leaves parts no one can read again: the user may still delete them. The
    // folder's own checks ran before the first part was opened.
    if (error.errorCase() != SpoolError::Case::missingKey) throw;
  }
  saveFailedDeletionMarkerLocked(
      guard, FailedDeletionMarker{std::string(recordingID), confirmedText, std::string(evidenceID),
                                  false, true, false});
}

void EncryptedSpool::completeFailedRecordingDeletion(std::string_view recordingID) {
  withRecordingKeys([&](const OperationLock& guard) {
    completeFailedRecordingDeletionLocked(guard, recordingID);
  });
}

void EncryptedSpool::completeFailedRecordingDeletionLocked(const OperationLock& guard,
                                                           std::string_view recordingID) {
  if (shared_->retainedSourceInUse.contains(recordingID)) fail(SpoolError::Case::cleanupFailed);
  std::optional<FailedDeletionMarker> marker = loadFailedDeletionMarkerLocked(guard, recordingID);
  if (!marker || !(isConfirmed(*marker) || marker->complete)) {
    fail(SpoolError::Case::cleanupFailed);
  }
  if (marker->complete) return;
  requireSafeDirectory(root());
  const fs::path folder = root() / recordingID;
  const bool folderExists = pathEntryExists(folder);
  if (folderExists) requireSafeDirectory(folder);
  // The key goes first: a folder left without its key can never be read again, while a key left
  // without its folder would stay in the keychain unseen.
  deleteRecordingKeyLocked(guard, recordingID);
  reachRemoval(fault(), SpoolRemovalStep::keyDeleted);
  if (folderExists) {
    removeDirectoryTree(folder);
    reachRemoval(fault(), SpoolRemovalStep::folderRemoved);
  }
  marker->complete = true;
  saveFailedDeletionMarkerLocked(guard, *marker);
}

void EncryptedSpool::withdrawFailedRecordingDeletion(std::string_view recordingID) {
  const auto guard = lock();
  const auto marker = loadFailedDeletionMarkerLocked(guard, recordingID);
  if (!marker || isConfirmed(*marker) || marker->complete) fail(SpoolError::Case::cleanupFailed);
  std::optional<SpoolManifest> manifest;
  try {
    manifest = readManifest(openRecordingDirectoryLocked(guard, recordingID));
  } catch (const std::exception&) {
    fail(SpoolError::Case::cleanupFailed);
  }
  if (manifest->serverRecordingID) fail(SpoolError::Case::cleanupFailed);
  const auto ledger = loadOperationLedgerLocked(guard, recordingID);
  if (!ledger || !ledger->entry("create")) fail(SpoolError::Case::cleanupFailed);
  removeRegularFile(root() / spool_layout::failedDeletionMarkerName(recordingID),
                    SpoolPresence::required);
}

void EncryptedSpool::resumeFailedRecordingDeletions() {
  const std::vector<std::string> names = rootEntryNames();
  // One deletion at a time: its key is deleted between them, never under the lock.
  for (const auto& name : names) {
    const auto id = spool_layout::rootRecordID(name, spool_layout::kFailedDeletionMarkerPrefix);
    if (!id) continue;
    try {
      withRecordingKeys([&](const OperationLock& guard) {
        const auto marker = loadFailedDeletionMarkerLocked(guard, *id);
        if (!marker || marker->complete || !isConfirmed(*marker)) return;
        completeFailedRecordingDeletionLocked(guard, *id);
      });
    } catch (const std::exception&) {
      // Left confirmed: the next launch tries again.
    }
  }
}

}  // namespace lw
