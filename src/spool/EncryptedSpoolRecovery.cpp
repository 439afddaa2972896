// What an earlier run left behind: interrupted part commits are rolled forward, a recording folder
// is proved to hold exactly what its manifest lists, and the launch scan classifies every entry of
// the root. Apart from the roll-forward (and the removal of record temporaries that were never
// published) nothing here changes the disk.

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "core/Check.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolRecordFiles.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

using spool_layout::kInProgressMarker;
using spool_layout::kTransactionsFolder;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

// The only names a recording folder may hold.
constexpr std::array<std::string_view, 17> kRecordingEntries = {
    spool_layout::kManifest,
    spool_layout::kInProgressMarker,
    spool_layout::kPrivateFolder,
    spool_layout::kTransactionsFolder,
    "microphone",
    "system",
    spool_layout::kManifestTemporary,
    spool_layout::kBeginMarker,
    spool_layout::kRetentionState,
    spool_layout::kTransferOperation,
    spool_layout::kRetentionStateTemporary,
    spool_layout::kTransferOperationTemporary,
    spool_layout::kLocalRecordingPolicy,
    spool_layout::kLocalRecordingPolicyTemporary,
    spool_layout::kKeyPendingMarker,
    spool_layout::kStopAwaitingKey,
    spool_layout::kStopAwaitingKeyTemporary,
};

// Files beside the manifest that other writers own; each must be a private regular file.
constexpr std::array<std::string_view, 6> kSidecarEntries = {
    spool_layout::kRetentionState,          spool_layout::kTransferOperation,
    spool_layout::kRetentionStateTemporary, spool_layout::kTransferOperationTemporary,
    spool_layout::kLocalRecordingPolicy,    spool_layout::kLocalRecordingPolicyTemporary,
};

// What a recording whose backup was removed may still hold: its receipt and a ledger.
constexpr std::array<std::string_view, 3> kReceiptEntries = {
    spool_layout::kRetentionState, spool_layout::kTransferOperation,
    spool_layout::kTransferOperationTemporary};

// The operation a removed backup may still have in flight: the server reprocesses what it holds.
constexpr std::string_view kReprocessOperation = "reprocess";

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view asText(const SpoolFileContents& contents) {
  return {reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()};
}

// The manifest refuses the part itself, however often it is asked.
bool cannotBeListed(SpoolError::Case failure) {
  using Case = SpoolError::Case;
  return failure == Case::partTooLarge || failure == Case::manifestFull || failure == Case::recordingClosed ||
         failure == Case::missingOrReorderedPart || failure == Case::duplicatePart ||
         failure == Case::duplicateNonce || failure == Case::invalidManifest;
}

bool hasPart(const SpoolManifest& manifest, SpoolTrack track, std::int64_t sequence) {
  return std::any_of(manifest.parts.begin(), manifest.parts.end(), [&](const SpoolPart& part) {
    return part.track == track && part.sequence == sequence;
  });
}

fs::path partFilePath(const fs::path& folder, SpoolTrack track, std::int64_t sequence) {
  return folder / spool_layout::trackFolderName(track) / spool_layout::partFileName(sequence);
}

// A record whose write stopped before its rename was never published: nothing reads it, and the
// next write of the same record would remove it anyway.
void removeRecordTemporaries(const fs::path& transactions) {
  for (const std::string& name : listFolderEntries(transactions)) {
    if (spool_layout::isTransactionsTemporaryName(name))
      removeStaleTemporaryFile(transactions / name);
  }
}

// The folder is private and holds only private regular files under the given names.
void requireOnlyPrivateFiles(const fs::path& folder, const std::set<std::string>& allowed) {
  requireSafeDirectory(folder);
  for (const std::string& name : listFolderEntries(folder)) {
    if (!allowed.contains(name)) fail(SpoolError::Case::unsafeLayout);
    requireSafeRegularFile(folder / name);
  }
}

// A root record's bytes: a private regular file within its limit.
SpoolFileContents readRootRecord(const fs::path& file, std::int64_t readLimit) {
  requireSafeRegularFile(file);
  return readBoundedRegularFile(file, readLimit);
}

RecoveryItem item(std::optional<std::string> recordingID, RecoveryState state,
                  RecoveryReason reason) {
  return RecoveryItem{std::move(recordingID), state, reason, {}, false};
}

RecoveryItem untrustedEntry() {
  return item(std::nullopt, RecoveryState::rejected, RecoveryReason::unsafeLayout);
}

std::pair<RecoveryState, RecoveryReason> classifyFailure(SpoolError::Case failure) {
  using Case = SpoolError::Case;
  switch (failure) {
    case Case::invalidManifest:
      return {RecoveryState::rejected, RecoveryReason::corruptManifest};
    case Case::envelopeMalformed:
    case Case::authenticationFailed:
    case Case::aadMismatch:
    case Case::nonceMismatch:
      return {RecoveryState::rejected, RecoveryReason::corruptPart};
    case Case::missingKey:
      return {RecoveryState::unrecoverableLocalState, RecoveryReason::missingKey};
    case Case::keyUnavailable:
      // The work is kept as it lies; what needs its key waits for the keyring to answer.
      return {RecoveryState::protected_, RecoveryReason::healthy};
    case Case::transactionMalformed:
      return {RecoveryState::rejected, RecoveryReason::malformedTransaction};
    case Case::missingOrReorderedPart:
      return {RecoveryState::rejected, RecoveryReason::missingOrReorderedPart};
    case Case::invalidIdentifier:
    case Case::invalidNonce:
    case Case::duplicatePart:
    case Case::duplicateNonce:
    case Case::capacityUnavailable:
    case Case::quotaExceeded:
    case Case::unsafeLayout:
    case Case::invalidPrivateHandle:
    case Case::partTooLarge:
    case Case::finalizationNotConfirmed:
    case Case::cleanupFailed:
    case Case::finalizationCleanupPending:
    case Case::faultInjected:
    case Case::legacyQMF1UploadNotSupported:
    case Case::codecMismatch:
    case Case::manifestFull:
    case Case::recordingClosed:
      return {RecoveryState::rejected, RecoveryReason::unsafeLayout};
  }
  LW_UNREACHABLE("every case is listed");
}

RecoveryItem failedRecording(const std::string& id, const fs::path& folder,
                             std::pair<RecoveryState, RecoveryReason> classification) {
  RecoveryItem failed = item(id, classification.first, classification.second);
  failed.hasInProgressMarker = pathEntryExists(folder / kInProgressMarker);
  return failed;
}

// A marker that cannot be read names no recording the scan can trust; a complete one is a record.
template <typename LoadMarker>
std::optional<RecoveryItem> classifyFailedDeletionMarker(const std::string& id, LoadMarker load) {
  try {
    const std::optional<FailedDeletionMarker> marker = load();
    if (!marker) return untrustedEntry();
    if (marker->complete) return std::nullopt;
    return item(id, RecoveryState::pendingCleanup, RecoveryReason::pendingFinalizationCleanup);
  } catch (const std::exception&) {
    return untrustedEntry();
  }
}

RecoveryItem classifyAssociatedCreate(const fs::path& file, const std::string& id) {
  try {
    const auto contents = readRootRecord(file, spool_layout::kAssociatedCreateReadLimit);
    switch (decodeAssociatedCreateRecovery(asText(contents), id).state) {
      case AssociatedCreateRecovery::State::requested:
        return item(id, RecoveryState::protected_, RecoveryReason::associatedCreateUnresolved);
      case AssociatedCreateRecovery::State::serverCreated:
        return item(id, RecoveryState::recoverablePartial,
                    RecoveryReason::associatedCreateServerCreated);
      case AssociatedCreateRecovery::State::lateCreated:
        return item(id, RecoveryState::protected_,
                    RecoveryReason::associatedLateCreateCancellationPending);
    }
  } catch (const std::exception&) {
  }
  return untrustedEntry();
}

std::optional<RecoveryItem> classifyFinalizationTombstone(const fs::path& file,
                                                          const std::string& id) {
  try {
    const auto contents = readRootRecord(file, spool_layout::kFinalizationTombstoneReadLimit);
    if (decodeFinalizationTombstone(asText(contents), id).state ==
        FinalizationTombstone::State::complete) {
      return std::nullopt;
    }
    return item(id, RecoveryState::pendingCleanup, RecoveryReason::pendingFinalizationCleanup);
  } catch (const std::exception&) {
    return untrustedEntry();
  }
}

// A removed backup leaves its retention receipt and at most a ledger, all private regular files.
void requireReceiptFilesOnly(const fs::path& folder) {
  bool hasReceipt = false;
  for (const std::string& name : listFolderEntries(folder)) {
    if (name == spool_layout::kRetentionState) {
      hasReceipt = true;
      continue;
    }
    if (!isOneOf(kReceiptEntries, name)) fail(SpoolError::Case::unsafeLayout);
    requireSafeRegularFile(folder / name);
  }
  if (!hasReceipt) fail(SpoolError::Case::unsafeLayout);
}

}  // namespace

SpoolCommitRecovery EncryptedSpool::recoverCommitTransactions(const fs::path& recordingFolder,
                                                              const SpoolManifest& manifest) {
  return withRecordingKeys([&](const OperationLock& guard) {
    return recoverCommitTransactionsLocked(guard, recordingFolder, manifest);
  });
}

SpoolAllowedLeftovers EncryptedSpool::recoverReservations(const fs::path& recordingFolder,
                                                          const SpoolManifest& manifest) {
  const auto guard = lock();
  return recoverReservationsLocked(guard, recordingFolder, manifest);
}

void EncryptedSpool::validateRecordingLayout(const fs::path& recordingFolder,
                                             const SpoolManifest& manifest) {
  withRecordingKeys([&](const OperationLock& guard) {
    validateRecordingLayoutLocked(guard, recordingFolder, manifest);
  });
}

std::vector<RecoveryItem> EncryptedSpool::scanForRecovery() {
  std::vector<std::string> names;
  {
    const auto guard = lock();
    if (!pathEntryExists(root())) return {};
    try {
      requireSafeDirectory(root());
    } catch (const SpoolError&) {
      return {untrustedEntry()};
    }
    names = listFolderEntries(root());
  }
  // One entry at a time, each under the lock by itself: the keys of the recordings are read
  // between them, and other operations (capture above all) go on meanwhile.
  std::vector<RecoveryItem> items;
  for (const std::string& name : names) {
    std::optional<RecoveryItem> found = withRecordingKeys(
        [&](const OperationLock& guard) { return classifyRootEntryLocked(guard, name); });
    if (found) items.push_back(std::move(*found));
  }
  return items;
}

SpoolCommitRecovery EncryptedSpool::recoverCommitTransactionsLocked(const OperationLock& guard,
                                                                    const fs::path& folder,
                                                                    const SpoolManifest& manifest) {
  SpoolCommitRecovery result{manifest, false, false};
  const fs::path transactions = folder / kTransactionsFolder;
  if (!pathEntryExists(transactions)) return result;
  if (!pathHasFileType(transactions, SpoolFileType::directory)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  removeRecordTemporaries(transactions);

  const std::string& id = manifest.clientRecordingID;
  SpoolManifest& current = result.manifest;
  // A key proven gone proves no sealed file: its commit stays a stale transaction, for the
  // recording's close to take as lost audio.
  const auto verified = [&](const fs::path& part, const SpoolTransaction& transaction) {
    try {
      verifyStoredPartLocked(guard, part, transaction.part, id, current.codec);
      return true;
    } catch (const SpoolError& error) {
      if (error.errorCase() != SpoolError::Case::missingKey) throw;
      return false;
    }
  };
  for (const auto& [file, transaction] : loadCommitTransactions(transactions, id)) {
    const fs::path part = partFilePath(folder, transaction.track, transaction.sequence);
    const bool sealed = pathEntryExists(part);
    if (hasPart(current, transaction.track, transaction.sequence)) {
      // Stopped after the manifest listed the part: only its files are left to remove.
      if (!sealed || !current.codec || !verified(part, transaction)) {
        result.staleTransaction = true;
        continue;
      }
    } else {
      if (!sealed) {
        result.staleTransaction = true;
        continue;
      }
      if (!current.codec) fail(SpoolError::Case::invalidManifest);
      if (!verified(part, transaction)) {
        result.staleTransaction = true;
        continue;
      }
      SpoolManifest listed = current;
      listed.parts.push_back(transaction.part);
      try {
        writeManifest(listed, folder, fault());
      } catch (const SpoolError& error) {
        // A part the manifest cannot take (full, or its predecessor missing) stays a stale
        // transaction: the parts already listed keep the recording recoverable.
        if (!cannotBeListed(error.errorCase())) throw;
        result.staleTransaction = true;
        continue;
      }
      current = std::move(listed);
    }
    removeCommitTransactionFiles(folder, transaction, file);
  }
  // A reservation stays beside its transaction until the sealed file is published; it is part of
  // that commit, not a part left unfinished before its commit began.
  std::set<std::pair<SpoolTrack, std::int64_t>> committing;
  for (const auto& [file, transaction] : loadCommitTransactions(transactions, id)) {
    committing.emplace(transaction.track, transaction.sequence);
  }
  for (const SpoolPrivateReservation& reservation : loadPrivateReservations(transactions, id)) {
    if (!committing.contains({reservation.track, reservation.sequence})) {
      result.reservationsRemain = true;
    }
  }
  return result;
}

SpoolAllowedLeftovers EncryptedSpool::recoverReservationsLocked(const OperationLock&,
                                                                const fs::path& folder,
                                                                const SpoolManifest& manifest) {
  SpoolAllowedLeftovers allowed;
  const fs::path transactions = folder / kTransactionsFolder;
  if (!pathEntryExists(transactions)) return allowed;
  requireSafeDirectory(transactions);
  for (const std::string& name : listFolderEntries(transactions)) {
    requireSafeRegularFile(transactions / name);
  }
  const std::string& id = manifest.clientRecordingID;
  for (const SpoolPrivateReservation& reservation : loadPrivateReservations(transactions, id)) {
    allowed.plaintextNames.insert(reservation.plaintextName);
  }
  for (const auto& [file, transaction] : loadCommitTransactions(transactions, id)) {
    if (hasPart(manifest, transaction.track, transaction.sequence) &&
        pathEntryExists(partFilePath(folder, transaction.track, transaction.sequence))) {
      continue;
    }
    allowed.cipherTemporaryNames[transaction.track].insert(
        spool_layout::cipherTemporaryName(transaction.sequence));
    // A sealed file the manifest could not take stays beside its transaction.
    if (!hasPart(manifest, transaction.track, transaction.sequence)) {
      allowed.cipherTemporaryNames[transaction.track].insert(
          spool_layout::partFileName(transaction.sequence));
    }
    allowed.plaintextNames.insert(transaction.plaintextName);
  }
  return allowed;
}

void EncryptedSpool::validateRecordingLayoutLocked(const OperationLock& guard,
                                                   const fs::path& folder,
                                                   const SpoolManifest& manifest) {
  manifest.validate();
  const std::string& id = manifest.clientRecordingID;
  if (folder.filename() != id) fail(SpoolError::Case::unsafeLayout);
  requireSafeDirectory(folder);
  requireSafeRegularFile(folder / spool_layout::kManifest);
  for (std::string_view marker : {kInProgressMarker, spool_layout::kBeginMarker, spool_layout::kKeyPendingMarker,
                                  spool_layout::kStopAwaitingKey, spool_layout::kStopAwaitingKeyTemporary}) {
    if (pathEntryExists(folder / marker)) requireSafeRegularFile(folder / marker);
  }
  for (const std::string& name : listFolderEntries(folder)) {
    if (!isOneOf(kRecordingEntries, name) ||
        pathHasFileType(folder / name, SpoolFileType::symbolicLink)) {
      fail(SpoolError::Case::unsafeLayout);
    }
  }
  for (std::string_view sidecar : kSidecarEntries) {
    if (pathEntryExists(folder / sidecar)) requireSafeRegularFile(folder / sidecar);
  }
  if (manifest.deviceID == kUnpairedDeviceID && manifest.deploymentID == kUnpairedDeploymentID) {
    const auto policy = loadLocalRecordingPolicyLocked(guard, id);
    if (!policy || !policy->originallyUnbound) fail(SpoolError::Case::invalidManifest);
  }

  SpoolAllowedLeftovers allowed = recoverReservationsLocked(guard, folder, manifest);
  if (pathEntryExists(folder / spool_layout::kPrivateFolder)) {
    requireOnlyPrivateFiles(folder / spool_layout::kPrivateFolder, allowed.plaintextNames);
  }
  for (SpoolTrack track : kAllSpoolTracks) {
    const fs::path trackFolder = folder / spool_layout::trackFolderName(track);
    if (!pathEntryExists(trackFolder)) continue;
    std::set<std::string>& names = allowed.cipherTemporaryNames[track];
    for (const SpoolPart& part : manifest.parts) {
      if (part.track == track) names.insert(spool_layout::partFileName(part.sequence));
    }
    requireOnlyPrivateFiles(trackFolder, names);
  }

  if (!manifest.codec) {
    if (!manifest.parts.empty()) fail(SpoolError::Case::invalidManifest);
    return;
  }
  for (const SpoolPart& part : manifest.parts) {
    const fs::path trackFolder = folder / spool_layout::trackFolderName(part.track);
    if (!pathHasFileType(trackFolder, SpoolFileType::directory)) {
      fail(SpoolError::Case::unsafeLayout);
    }
    verifyStoredPartLocked(guard, trackFolder / spool_layout::partFileName(part.sequence), part, id,
                           manifest.codec);
  }
}

std::optional<RecoveryItem> EncryptedSpool::classifyRootEntryLocked(const OperationLock& guard,
                                                                    const std::string& name) {
  const fs::path entry = root() / name;
  // Gone since the listing: removed by an operation that ran in between.
  if (!pathEntryExists(entry)) return std::nullopt;
  if (const auto id = spool_layout::rootRecordID(name, spool_layout::kFailedDeletionMarkerPrefix)) {
    return classifyFailedDeletionMarker(
        *id, [&] { return loadFailedDeletionMarkerLocked(guard, *id); });
  }
  if (const auto createID = spool_layout::rootRecordID(name, spool_layout::kAssociatedCreatePrefix);
      createID && isValidSpoolIdentifier(*createID)) {
    return classifyAssociatedCreate(entry, *createID);
  }
  if (const auto tombstoneID =
          spool_layout::rootRecordID(name, spool_layout::kFinalizationTombstonePrefix);
      tombstoneID && isValidSpoolIdentifier(*tombstoneID)) {
    return classifyFinalizationTombstone(entry, *tombstoneID);
  }
  if (!isValidSpoolIdentifier(name) || !pathHasFileType(entry, SpoolFileType::directory)) {
    return untrustedEntry();
  }
  return classifyRecordingFolderLocked(guard, name);
}

std::optional<RecoveryItem> EncryptedSpool::classifyRecordingFolderLocked(
    const OperationLock& guard, const std::string& id) {
  const fs::path folder = root() / id;
  // The marker's own root entry reports a recording being deleted.
  try {
    if (loadFailedDeletionMarkerLocked(guard, id)) return std::nullopt;
  } catch (const std::exception&) {
  }
  try {
    requireSafeDirectory(folder);
    if (const auto sidecar = loadRetentionSidecarLocked(guard, id)) {
      if (sidecar->clientRecordingID() != id) fail(SpoolError::Case::invalidManifest);
      switch (sidecar->retention().state) {
        case RecordingRetentionSidecar::Retention::State::cleanupPending:
          return item(id, RecoveryState::pendingCleanup,
                      RecoveryReason::pendingFinalizationCleanup);
        case RecordingRetentionSidecar::Retention::State::removed: {
          requireReceiptFilesOnly(folder);
          if (const auto ledger = loadOperationLedgerLocked(guard, id)) {
            for (const RecordingDurableOperationState& entry : ledger->entries()) {
              if (entry.identity().operation != kReprocessOperation) {
                fail(SpoolError::Case::unsafeLayout);
              }
            }
          }
          return item(id, RecoveryState::removedReceipt, RecoveryReason::healthy);
        }
        case RecordingRetentionSidecar::Retention::State::notEligible:
        case RecordingRetentionSidecar::Retention::State::retained:
          break;
      }
    }
    const SpoolManifest stored = readManifest(folder);
    if (stored.clientRecordingID != id) fail(SpoolError::Case::unsafeLayout);
    const SpoolCommitRecovery recovered = recoverCommitTransactionsLocked(guard, folder, stored);
    try {
      validateRecordingLayoutLocked(guard, folder, recovered.manifest);
    } catch (const SpoolError& error) {
      // A locked keyring proves nothing wrong: the parts are proved once it answers (the upload
      // opens each part first), and meanwhile the recording is reported as the work it is.
      if (error.errorCase() != SpoolError::Case::keyUnavailable) throw;
    }

    RecoveryItem found = item(recovered.manifest.clientRecordingID, RecoveryState::protected_,
                              RecoveryReason::healthy);
    found.hasInProgressMarker = pathEntryExists(folder / kInProgressMarker);
    if (found.hasInProgressMarker || recovered.staleTransaction || recovered.reservationsRemain) {
      found.state = RecoveryState::recoverablePartial;
    }
    if (recovered.reservationsRemain) {
      found.reason = RecoveryReason::stalePrivateSource;
    } else if (recovered.staleTransaction) {
      found.reason = RecoveryReason::staleTransaction;
    }
    for (const SpoolPart& part : recovered.manifest.parts) {
      found.parts.push_back(RecoveryPartSummary{part.track, part.sequence, part.status});
    }
    return found;
  } catch (const SpoolError& error) {
    return failedRecording(id, folder, classifyFailure(error.errorCase()));
  } catch (const std::exception&) {
    return failedRecording(id, folder, {RecoveryState::rejected, RecoveryReason::unsafeLayout});
  }
}

}  // namespace lw
