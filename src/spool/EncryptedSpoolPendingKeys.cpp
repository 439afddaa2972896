// Recording keys the keyring has not stored yet. A recording is created, and captured, whatever
// the keyring does: a locked one shows its unlock prompt and answers only once the user does.
// Meanwhile its parts stay whole as plaintext in "private", each with its transaction record, and
// the "key-pending" marker says so on disk. Once the keychain stores a key the marker goes first
// (a crash after that finds the key), and the parts are sealed with it in order.

#include <utility>
#include <vector>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"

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
  {
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, id);
    if (!pathEntryExists(folder / spool_layout::kKeyPendingMarker)) return;
  }
  crypto::SecureBytes key = makeOrFindKey(keys(), id);

  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, id);
  const fs::path marker = folder / spool_layout::kKeyPendingMarker;
  if (pathEntryExists(marker)) {
    removeRegularFile(marker, SpoolPresence::required);
    syncFolder(folder);  // a marker back after a power loss would have a second key made
  }
  // Captured here: the key stays at hand for capture's commits, as a creation leaves it.
  if (shared_->keyPendingRecordings.erase(id) > 0) {
    shared_->openRecordingKeys.try_emplace(id, std::move(key));
    sealPartsAwaitingKeyLocked(guard, id);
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

void EncryptedSpool::sealPartsAwaitingKeyLocked(const OperationLock& guard,
                                                std::string_view recordingID) {
  // A part that cannot be sealed stays waiting, and so do the ones after it: the error goes to the
  // caller (a close refuses), and the next try starts with that part again.
  commitKeptPartsLocked(guard, [&](const SpoolRootState::IssuedPart& issued) {
    return issued.handle.recordingID == recordingID && issued.failedCommit->awaitingKey;
  });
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
