// Recording keys the keyring has not stored yet. A recording is created, captured and stopped,
// whatever the keyring does: a locked one shows its unlock prompt and answers only once the user
// does. Meanwhile its parts stay whole as plaintext in "private", each with its transaction record,
// and the "key-pending" marker says so on disk; a stop keeps its facts beside the manifest. Once
// the keychain stores a key the marker goes first (a crash after that finds the key), the parts
// are sealed with it in order, one lock hold each, and the stop's close completes.

#include <map>
#include <utility>
#include <vector>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// A key made now, or the one the keychain holds under the id already: one stored by a call that
// ran past its limit, or by a twin of this call. Nothing is sealed while the key is pending, so
// whichever key the keychain holds is the recording's.
crypto::SecureBytes makeOrFindKey(RecordingKeyStore& keys, std::string_view recordingID) {
  try {
    return keys.createKey(recordingID);
  } catch (const SpoolError& error) {
    if (error.errorCase() == SpoolError::Case::keyUnavailable) throw;
  }
  try {
    return keys.loadKey(recordingID);
  } catch (const SpoolError&) {
    // Neither made nor found: the keyring has not answered for the key yet.
    throw SpoolError(SpoolError::Case::keyUnavailable);
  }
}

}  // namespace

void EncryptedSpool::storePendingRecordingKey(std::string_view recordingID) {
  const std::string id(recordingID);
  bool keyNeeded = false;
  {
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, id);
    keyNeeded = pathEntryExists(folder / spool_layout::kKeyPendingMarker);
    if (!keyNeeded && !shared_->keyPendingRecordings.contains(id)) return;
  }
  if (keyNeeded) {
    crypto::SecureBytes key = makeOrFindKey(keys(), id);
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, id);
    const fs::path marker = folder / spool_layout::kKeyPendingMarker;
    if (pathEntryExists(marker)) {
      removeRegularFile(marker, SpoolPresence::required);
      syncFolder(folder);  // a marker back after a power loss would have a second key made
    }
    // A crash's recording is sealed and closed by the launch's close with the key stored now.
    if (!shared_->keyPendingRecordings.contains(id)) return;
    // Captured here: the key stays at hand for capture's commits, as a creation leaves it.
    shared_->openRecordingKeys.try_emplace(id, std::move(key));
  }
  sealPartsAwaitingKey(id);
}

void EncryptedSpool::sealPartsAwaitingKey(const std::string& recordingID) {
  // One part a lock hold: capture's commits, which wait behind the sealed parts meanwhile, never
  // wait for more than one seal. A part that cannot be sealed stays waiting, and so do the ones
  // after it: the error goes to the caller, and the next try starts with that part again.
  for (;;) {
    // A quitting process leaves the rest, recorded, to the next launch's close.
    if (shared_->quitting->load()) return;
    const auto guard = lock();
    if (!shared_->keyPendingRecordings.contains(recordingID) ||
        !shared_->openRecordingKeys.contains(recordingID)) {
      return;
    }
    std::map<std::pair<SpoolTrack, std::int64_t>, Uuid> waiting;
    for (const auto& [token, issued] : shared_->issued) {
      if (issued.handle.recordingID == recordingID && issued.failedCommit && issued.failedCommit->awaitingKey) {
        waiting.emplace(std::pair(issued.handle.track, issued.handle.sequence), token);
      }
    }
    if (waiting.empty()) {
      shared_->keyPendingRecordings.erase(recordingID);
      completeStopAwaitingKeyLocked(guard, recordingID);
      return;
    }
    const Uuid token = waiting.begin()->second;
    const SpoolRootState::IssuedPart& pending = shared_->issued.at(token);
    const auto& commit = *pending.failedCommit;
    commitIssuedPartLocked(guard, pending.handle, commit.offsetMilliseconds, commit.durationMilliseconds,
                           commit.timing);
    shared_->issued.erase(token);
  }
}

std::shared_future<void> EncryptedSpool::retryPendingRecordingKeys() {
  return keyWorker().post([this] {
    std::vector<std::string> pending;
    {
      const auto guard = lock();
      pending.assign(shared_->keyPendingRecordings.begin(), shared_->keyPendingRecordings.end());
    }
    for (const std::string& id : pending) {
      try {
        storePendingRecordingKey(id);
      } catch (const std::exception&) {
        // Still waiting; the next sign of the keychain tries again.
      }
    }
  });
}

void EncryptedSpool::completeStopAwaitingKey(std::string_view recordingID) {
  const std::string id(recordingID);
  {
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, id);
    if (!pathEntryExists(folder / spool_layout::kStopAwaitingKey)) return;
  }
  storePendingRecordingKey(id);
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, id);
  // Stored and sealed by a crash's launch, or by this call: the stop's close completes here.
  if (!shared_->keyPendingRecordings.contains(id) && !pathEntryExists(folder / spool_layout::kKeyPendingMarker)) {
    completeStopAwaitingKeyLocked(guard, id);
  }
  if (pathEntryExists(folder / spool_layout::kStopAwaitingKey)) throw SpoolError(SpoolError::Case::keyUnavailable);
}

void EncryptedSpool::keepStopAwaitingKeyLocked(const OperationLock&, const fs::path& folder,
                                               const SpoolManifest& stopped) {
  stopped.validate();
  writeRecordFile(encodeManifest(stopped), folder / spool_layout::kStopAwaitingKeyTemporary,
                  folder / spool_layout::kStopAwaitingKey, SpoolReplace::always, spool_layout::kManifestReadLimit,
                  fault());
}

std::optional<SpoolManifest> EncryptedSpool::stopAwaitingKeyLocked(const OperationLock&, const fs::path& folder) const {
  const fs::path record = folder / spool_layout::kStopAwaitingKey;
  if (!pathEntryExists(record)) return std::nullopt;
  const auto contents = readBoundedRegularFile(record, spool_layout::kManifestReadLimit);
  return decodeManifest(std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()));
}

void EncryptedSpool::completeStopAwaitingKeyLocked(const OperationLock& guard, std::string_view recordingID) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const std::optional<SpoolManifest> stopped = stopAwaitingKeyLocked(guard, folder);
  if (!stopped) return;
  forgetOpenRecordingKeyLocked(guard, recordingID);
  closeManifestLocked(guard, recordingID, *stopped->startedAt, *stopped->startTimeZone, *stopped->endedAt,
                      stopped->gaps, stopped->partialTracks.value_or(std::vector<SpoolTrack>{}));
  removeRegularFile(folder / spool_layout::kStopAwaitingKey, SpoolPresence::required);
  syncFolder(folder);
}

std::int64_t EncryptedSpool::partsAwaitingKeyLocked(const OperationLock&,
                                                    std::string_view recordingID, SpoolTrack track,
                                                    std::int64_t sequence) const {
  std::int64_t count = 0;
  for (const auto& [token, issued] : shared_->issued) {
    if (issued.handle.recordingID == recordingID && issued.handle.track == track &&
        issued.handle.sequence < sequence && issued.failedCommit &&
        issued.failedCommit->awaitingKey) {
      ++count;
    }
  }
  return count;
}

SpoolKeyWorker& EncryptedSpool::keyWorker() {
  std::call_once(keyWorkerStarted_, [this] { keyWorker_ = std::make_unique<SpoolKeyWorker>(); });
  return *keyWorker_;
}

}  // namespace lw
