// Recording creation, the capacity decision that guards it and every part commit, and the local
// recording policy written at creation.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <vector>

#include "core/Json.h"
#include "core/Uuid.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

// What a creation writes before it removes ".p11-begin": the manifest, the markers and the local
// recording policy, each possibly still as its temporary.
constexpr std::array<std::string_view, 7> kCreationEntries = {
    spool_layout::kManifest,           spool_layout::kInProgressMarker,
    spool_layout::kManifestTemporary,  spool_layout::kBeginMarker,
    spool_layout::kLocalRecordingPolicy, spool_layout::kLocalRecordingPolicyTemporary,
    spool_layout::kKeyPendingMarker};

// Runs its action when the scope ends, on every path out of it.
template <class Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action action_;
};

void writeEmptyFile(const fs::path& file, SpoolFaultInjecting* fault) {
  writeNewFile({}, file, fault);
}

// "local-recording.json", written once: a stale temporary or an existing policy is unsafeLayout,
// never replaced.
void writePolicyFile(const fs::path& folder, const LocalRecordingPolicy& policy,
                     SpoolFaultInjecting* fault) {
  const std::string bytes = encodeLocalRecordingPolicy(policy);
  const fs::path temporary = folder / spool_layout::kLocalRecordingPolicyTemporary;
  writeNewFile(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
               temporary, fault);
  commitFile(temporary, folder / spool_layout::kLocalRecordingPolicy, folder, SpoolReplace::never,
             fault);
}

bool isUnbound(const SpoolManifest& manifest) {
  return manifest.deviceID == kUnpairedDeviceID && manifest.deploymentID == kUnpairedDeploymentID;
}

bool hasAcceptedParts(const SpoolManifest& manifest) {
  return manifest.acceptedParts && !manifest.acceptedParts->empty();
}

}  // namespace

SpoolCapacityStatus EncryptedSpool::capacityStatus(std::int64_t additionalBytes, bool forCommit) {
  const auto guard = lock();
  return capacityStatusLocked(guard, additionalBytes, forCommit);
}

SpoolCapacityStatus EncryptedSpool::capacityStatusLocked(const OperationLock&,
                                                         std::int64_t additionalBytes,
                                                         bool forCommit) {
  if (additionalBytes < 0) fail(SpoolError::Case::quotaExceeded);
  std::int64_t freeBytes = 0;
  std::int64_t usedBytes = 0;
  try {
    freeBytes = capacity().availableCapacity(root());
    if (pathEntryExists(root())) usedBytes = capacity().allocatedSize(root());
  } catch (const std::exception&) {
    fail(SpoolError::Case::capacityUnavailable);
  }
  const SpoolCapacityStatus refused =
      forCommit ? SpoolCapacityStatus::refusedForCommit : SpoolCapacityStatus::refused;
  std::int64_t projected = 0;
  std::int64_t freeAfter = 0;
  if (__builtin_add_overflow(usedBytes, additionalBytes, &projected) ||
      __builtin_sub_overflow(freeBytes, additionalBytes, &freeAfter)) {
    return refused;
  }
  const SpoolPolicy& limits = policy();
  if (projected > limits.quotaBytes || freeAfter < limits.minimumFreeBytes) return refused;
  if (projected > limits.quotaBytes - limits.warningBytes || freeAfter < limits.warningBytes) {
    return SpoolCapacityStatus::nearLimit;
  }
  return SpoolCapacityStatus::available;
}

void EncryptedSpool::createRecording(const SpoolManifest& manifest) {
  createRecordingWithPolicy(manifest, std::nullopt);
}

// No keychain call is made under the lock, nor does the creation wait for one longer than
// kKeyWaitAtCreation: a keyring that asks its user to unlock it first must not hold up capture.
// Until the creation is done its id is held in the root's state, so that no other instance takes
// its folder, half made, for an abandoned one.
void EncryptedSpool::createRecordingWithPolicy(const SpoolManifest& manifest,
                                               const std::optional<LocalRecordingPolicy>& policy) {
  const std::string& id = manifest.clientRecordingID;
  const fs::path folder = root() / id;
  bool replacesAbandoned = false;
  {
    const auto guard = lock();
    manifest.validate();
    if (capacityStatusLocked(guard, 0, false) == SpoolCapacityStatus::refused) {
      fail(SpoolError::Case::capacityUnavailable);
    }
    ensureRootDirectoryLocked(guard);
    // A finalized id stays taken, and so does one whose deletion left its marker: the marker would
    // hide the new recording from the scan and a resumed deletion would take it.
    if (pathEntryExists(root() / spool_layout::finalizationTombstoneName(id)) ||
        pathEntryExists(root() / spool_layout::failedDeletionMarkerName(id)) ||
        shared_->recordingsInCreation.contains(id)) {
      fail(SpoolError::Case::duplicatePart);
    }
    if (pathEntryExists(folder)) {
      if (!isAbandonedCreationLocked(guard, folder)) fail(SpoolError::Case::duplicatePart);
      replacesAbandoned = true;
    }
    shared_->recordingsInCreation.insert(id);
  }
  const ScopeExit released([&] {
    const std::lock_guard guard(shared_->mutex);
    shared_->recordingsInCreation.erase(id);
  });
  if (replacesAbandoned) {
    // Its key first, as every removal does; a key that cannot be deleted keeps the folder.
    keys().deleteKey(id);
    const auto guard = lock();
    removeAbandonedFilesLocked(guard, folder);
  }

  try {
    const auto guard = lock();
    ensureDirectoryLocked(guard, folder);
    if (fault() != nullptr) fault()->reached(SpoolWriteStep::folderCreated);
    writeEmptyFile(folder / spool_layout::kBeginMarker, fault());
    writeManifest(manifest, folder, fault());
    writeEmptyFile(folder / spool_layout::kInProgressMarker, fault());
    // Until the key is stored its parts wait as plaintext; a launch that finds the marker stores a
    // key then, rather than take the recording for one whose key is gone.
    writeEmptyFile(folder / spool_layout::kKeyPendingMarker, fault());
    // The policy belongs to the creation: until ".p11-begin" goes, a failure or a crash takes the
    // whole recording back, and no recording exists without its policy.
    if (policy) writePolicyFile(folder, *policy, fault());
    removeRegularFile(folder / spool_layout::kBeginMarker, SpoolPresence::required);
    // A marker back after a power loss would have the launch take the recording for unfinished.
    syncFolder(folder);
    shared_->keyPendingRecordings.insert(id);
  } catch (...) {
    const std::exception_ptr first = std::current_exception();
    try {
      // No key was made yet: only the files go.
      const auto guard = lock();
      if (pathEntryExists(folder)) removeAbandonedFilesLocked(guard, folder);
    } catch (...) {
      fail(SpoolError::Case::cleanupFailed);
    }
    std::rethrow_exception(first);
  }

  // A keyring that answers stores the key before capture's first commit; one that waits for its
  // user is left to it, and capture starts meanwhile.
  const std::shared_future<void> stored = keyWorker().post([this, id] {
    try {
      storePendingRecordingKey(id);
    } catch (const std::exception&) {
      // Tried again when the keychain may answer, at the close, and at the next launch.
    }
  });
  (void)stored.wait_for(kKeyWaitAtCreation);
}

void EncryptedSpool::createAdHocRecording(const SpoolManifest& manifest, bool keepAnyLength) {
  const bool placeholderDevice = manifest.deviceID == kUnpairedDeviceID;
  const bool placeholderDeployment = manifest.deploymentID == kUnpairedDeploymentID;
  if (manifest.association || manifest.serverRecordingID || hasAcceptedParts(manifest) ||
      manifest.finalization.state != SpoolFinalizationState::notRequested ||
      placeholderDevice != placeholderDeployment) {
    fail(SpoolError::Case::invalidManifest);
  }
  createRecordingWithPolicy(manifest,
                            LocalRecordingPolicy{1, manifest.clientRecordingID, keepAnyLength,
                                                 isUnbound(manifest), std::nullopt});
}

void EncryptedSpool::createAssociatedRecording(const SpoolManifest& manifest, bool keepAnyLength) {
  if (!manifest.association || !manifest.serverRecordingID || isUnbound(manifest) ||
      manifest.finalization.state != SpoolFinalizationState::notRequested ||
      hasAcceptedParts(manifest)) {
    fail(SpoolError::Case::invalidManifest);
  }
  createRecordingWithPolicy(manifest,
                            LocalRecordingPolicy{1, manifest.clientRecordingID, keepAnyLength,
                                                 isUnbound(manifest),
                                                 random().uuid().uppercaseString()});
}

bool EncryptedSpool::isAbandonedCreation(const fs::path& recordingFolder) {
  const auto guard = lock();
  return isAbandonedCreationLocked(guard, recordingFolder);
}

bool EncryptedSpool::isAbandonedCreationLocked(const OperationLock&,
                                               const fs::path& recordingFolder) {
  requireSafeDirectory(recordingFolder, SpoolModeCheck::anyMode);
  const auto entries = listFolderEntries(recordingFolder);
  // Empty, it was made by a creation (or left by a removal) stopped before its first file or
  // after its last: left there it would refuse its id and stand in the scan for ever. Only a
  // folder as private as the spool makes it counts; one made by hand is not the spool's to take.
  if (entries.empty()) {
    struct stat status {};
    return ::lstat(recordingFolder.c_str(), &status) == 0 && (status.st_mode & 077) == 0;
  }
  if (std::find(entries.begin(), entries.end(), spool_layout::kBeginMarker) == entries.end()) {
    return false;
  }
  return std::all_of(entries.begin(), entries.end(), [&](const std::string& name) {
    return std::find(kCreationEntries.begin(), kCreationEntries.end(), name) !=
               kCreationEntries.end() &&
           pathHasFileType(recordingFolder / name, SpoolFileType::regularFile);
  });
}

void EncryptedSpool::removeAbandonedCreation(const fs::path& recordingFolder,
                                             std::string_view recordingID) {
  const std::string id(recordingID);
  {
    const auto guard = lock();
    // The key goes only with the folder it belongs to: never another recording's.
    if (!isValidSpoolIdentifier(recordingID) ||
        recordingFolder.lexically_normal() != (root() / id).lexically_normal()) {
      fail(SpoolError::Case::unsafeLayout);
    }
    if (shared_->recordingsInCreation.contains(id) ||
        !isAbandonedCreationLocked(guard, recordingFolder)) {
      fail(SpoolError::Case::cleanupFailed);
    }
    shared_->recordingsInCreation.insert(id);
  }
  const ScopeExit released([&] {
    const std::lock_guard guard(shared_->mutex);
    shared_->recordingsInCreation.erase(id);
  });
  keys().deleteKey(id);
  if (fault() != nullptr) fault()->reachedRemovalStep(SpoolRemovalStep::keyDeleted);
  const auto guard = lock();
  removeAbandonedFilesLocked(guard, recordingFolder);
}

void EncryptedSpool::removeAbandonedFilesLocked(const OperationLock& guard,
                                                const fs::path& recordingFolder) {
  if (!isAbandonedCreationLocked(guard, recordingFolder)) fail(SpoolError::Case::cleanupFailed);
  std::vector<std::string> entries = listFolderEntries(recordingFolder);
  // The begin marker goes last: a removal stopped halfway still leaves an abandoned creation.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const std::string& name) { return name != spool_layout::kBeginMarker; });
  for (const auto& name : entries) {
    removeRegularFile(recordingFolder / name, SpoolPresence::required);
    if (fault() != nullptr) fault()->reachedRemovalStep(SpoolRemovalStep::fileRemoved);
  }
  removeEmptyFolder(recordingFolder);  // a failure is the platform's error
  if (fault() != nullptr) fault()->reachedRemovalStep(SpoolRemovalStep::folderRemoved);
}

void EncryptedSpool::writeLocalRecordingPolicy(
    const SpoolManifest& manifest, bool keepAnyLength,
    const std::optional<std::string>& associatedCancellationKey) {
  const auto guard = lock();
  writeLocalRecordingPolicyLocked(guard, manifest, keepAnyLength, associatedCancellationKey);
}

void EncryptedSpool::writeLocalRecordingPolicyLocked(
    const OperationLock& guard, const SpoolManifest& manifest, bool keepAnyLength,
    const std::optional<std::string>& associatedCancellationKey) {
  const fs::path folder = openRecordingDirectoryLocked(guard, manifest.clientRecordingID);
  writePolicyFile(folder,
                  LocalRecordingPolicy{1, manifest.clientRecordingID, keepAnyLength,
                                       isUnbound(manifest), associatedCancellationKey},
                  fault());
}

void EncryptedSpool::removeAbandonedCreations() {
  const std::vector<std::string> names = rootEntryNames();
  for (const auto& name : names) {
    try {
      bool abandoned = false;
      {
        const auto guard = lock();
        const fs::path folder = root() / name;
        abandoned = isValidSpoolIdentifier(name) &&
                    pathHasFileType(folder, SpoolFileType::directory) &&
                    !shared_->recordingsInCreation.contains(name) &&
                    isAbandonedCreationLocked(guard, folder);
      }
      // A creation that never finished never returned its recording: nothing was captured into
      // it. It goes with its key, so the id can be used again and no key is left behind.
      if (abandoned) removeAbandonedCreation(root() / name, name);
    } catch (const std::exception&) {
      // Left as it is; the scan reports the folder.
    }
  }
}

std::optional<LocalRecordingPolicy> EncryptedSpool::loadLocalRecordingPolicy(
    std::string_view recordingID) {
  const auto guard = lock();
  return loadLocalRecordingPolicyLocked(guard, recordingID);
}

std::optional<LocalRecordingPolicy> EncryptedSpool::loadLocalRecordingPolicyLocked(
    const OperationLock& guard, std::string_view recordingID) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const fs::path file = folder / spool_layout::kLocalRecordingPolicy;
  if (!pathEntryExists(file)) return std::nullopt;
  requireSafeRegularFile(file);
  const auto contents =
      readBoundedRegularFile(file, spool_layout::kLocalRecordingPolicyReadLimit);
  try {
    return decodeLocalRecordingPolicy(
        std::string_view(reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()),
        recordingID);
  } catch (const json::JsonError&) {
    fail(SpoolError::Case::invalidManifest);
  }
}

}  // namespace lw
