// Associated-create records: a server create recorded at the spool root before it is sent, so that
// one interrupted by a stop of the application can be reconciled later with the same key.

#include "records/RecordingValidators.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

using State = AssociatedCreateRecovery::State;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

AssociatedCreateRecovery readCreateRecord(const fs::path& file, std::string_view recordingID) {
  const auto contents = readBoundedRegularFile(file, spool_layout::kAssociatedCreateReadLimit);
  return decodeAssociatedCreateRecovery(
      std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()),
      recordingID);
}

// Every create record of the root, each checked as a listing checks it: a misnamed entry (a
// leftover temporary among them) or a file that is not private is unsafeLayout.
template <typename Visit>
void forEachCreateRecord(const fs::path& root, Visit visit) {
  requireSafeDirectory(root);
  for (const auto& name : listFolderEntries(root)) {
    if (!std::string_view(name).starts_with(spool_layout::kAssociatedCreatePrefix)) continue;
    const auto id = spool_layout::rootRecordID(name, spool_layout::kAssociatedCreatePrefix);
    if (!id || !isValidSpoolIdentifier(*id)) fail(SpoolError::Case::unsafeLayout);
    const fs::path file = root / name;
    requireSafeRegularFile(file);
    if (!visit(readCreateRecord(file, *id))) return;
  }
}

}  // namespace

void EncryptedSpool::beginAssociatedCreate(std::string_view recordingID,
                                           std::string_view idempotencyKey) {
  const auto guard = lock();
  if (!isValidSpoolIdentifier(recordingID) || !records::isValidIdempotencyKey(idempotencyKey)) {
    fail(SpoolError::Case::invalidIdentifier);
  }
  ensureRootDirectoryLocked(guard);
  const fs::path final = root() / spool_layout::associatedCreateName(recordingID);
  if (pathEntryExists(final)) {
    if (readCreateRecord(final, recordingID).idempotencyKey != idempotencyKey) {
      fail(SpoolError::Case::duplicatePart);
    }
    return;
  }
  const AssociatedCreateRecovery record{std::string(recordingID), std::string(idempotencyKey),
                                        State::requested, std::nullopt};
  // Published whole through a temporary and a no-replace rename: a crash never leaves half a
  // record under the final name, which would block this create for good, and a record another
  // writer published meanwhile is never replaced (duplicatePart).
  writeRecordFile(encodeAssociatedCreateRecovery(record),
                  root() / spool_layout::associatedCreateTemporaryName(recordingID), final,
                  SpoolReplace::never, spool_layout::kAssociatedCreateReadLimit, fault());
}

void EncryptedSpool::advanceAssociatedCreate(const SpoolManifest& manifest,
                                             std::string_view idempotencyKey, State state) {
  const auto guard = lock();
  manifest.validate();
  if (!manifest.association || !manifest.serverRecordingID ||
      !records::isValidIdempotencyKey(idempotencyKey) || state == State::requested) {
    fail(SpoolError::Case::invalidManifest);
  }
  ensureRootDirectoryLocked(guard);
  const std::string& id = manifest.clientRecordingID;
  const fs::path final = root() / spool_layout::associatedCreateName(id);
  if (!pathEntryExists(final)) fail(SpoolError::Case::unsafeLayout);
  const AssociatedCreateRecovery current = readCreateRecord(final, id);
  if (current.idempotencyKey != idempotencyKey || current.state != State::requested) {
    fail(SpoolError::Case::unsafeLayout);
  }
  const AssociatedCreateRecovery next{id, std::string(idempotencyKey), state, manifest};
  writeRecordFile(encodeAssociatedCreateRecovery(next),
                  root() / spool_layout::associatedCreateTemporaryName(id), final,
                  SpoolReplace::always, spool_layout::kAssociatedCreateReadLimit, fault());
}

void EncryptedSpool::saveAssociatedCreateRecovery(const AssociatedCreateRecovery& record,
                                                  const fs::path& destination) {
  const auto guard = lock();
  // Only a record's own name at the root: the id ends up in both file names.
  const std::string& id = record.clientRecordingID;
  if (!isValidSpoolIdentifier(id)) fail(SpoolError::Case::invalidIdentifier);
  if (destination != root() / spool_layout::associatedCreateName(id)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  writeRecordFile(encodeAssociatedCreateRecovery(record),
                  root() / spool_layout::associatedCreateTemporaryName(id), destination,
                  SpoolReplace::always, spool_layout::kAssociatedCreateReadLimit, fault());
}

namespace {

void removeCreateRecord(const fs::path& root, std::string_view recordingID,
                        std::string_view idempotencyKey, State expected) {
  if (!isValidSpoolIdentifier(recordingID)) fail(SpoolError::Case::invalidIdentifier);
  const fs::path file = root / spool_layout::associatedCreateName(recordingID);
  if (!pathEntryExists(file)) fail(SpoolError::Case::unsafeLayout);
  const AssociatedCreateRecovery record = readCreateRecord(file, recordingID);
  if (record.idempotencyKey != idempotencyKey || record.state != expected) {
    fail(SpoolError::Case::unsafeLayout);
  }
  removeRegularFile(file, SpoolPresence::required);
  syncFolder(file.parent_path());  // a record back after a power loss would ask for the create again
}

}  // namespace

void EncryptedSpool::removeServerCreatedAssociatedCreate(std::string_view recordingID,
                                                         std::string_view idempotencyKey) {
  const auto guard = lock();
  removeCreateRecord(root(), recordingID, idempotencyKey, State::serverCreated);
}

void EncryptedSpool::removeLateCreatedAssociatedCreate(std::string_view recordingID,
                                                       std::string_view idempotencyKey) {
  const auto guard = lock();
  removeCreateRecord(root(), recordingID, idempotencyKey, State::lateCreated);
}

std::optional<LateAssociatedCreateRecovery> EncryptedSpool::lateAssociatedCreateRecoveries() {
  const auto guard = lock();
  if (!pathEntryExists(root())) return std::nullopt;
  std::optional<LateAssociatedCreateRecovery> found;
  forEachCreateRecord(root(), [&](const AssociatedCreateRecovery& record) {
    if (record.state != State::lateCreated) return true;
    const SpoolManifest& manifest = *record.manifest;  // the reader requires it in this state
    if (found || !manifest.serverRecordingID ||
        !isValidSpoolIdentifier(*manifest.serverRecordingID) ||
        manifest.clientRecordingID != record.clientRecordingID) {
      fail(SpoolError::Case::unsafeLayout);
    }
    found = LateAssociatedCreateRecovery{record.clientRecordingID, record.idempotencyKey,
                                         *manifest.serverRecordingID, manifest.deviceID,
                                         manifest.deploymentID};
    return true;
  });
  return found;
}

bool EncryptedSpool::hasUnresolvedAssociatedCreate() {
  const auto guard = lock();
  if (!pathEntryExists(root())) return false;
  bool unresolved = false;
  forEachCreateRecord(root(), [&](const AssociatedCreateRecovery& record) {
    unresolved = record.state != State::serverCreated;
    return !unresolved;
  });
  return unresolved;
}

}  // namespace lw
