#include "spool/EncryptedSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/Check.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpoolFolder = "Lumenwarden Companion/Recordings";

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

std::optional<fs::path> absoluteFolder(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

bool isBelow(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// The spool refuses a root reached through a symbolic link, so a data folder that is linked
// (a home moved to another disk, say) is resolved once here. Folders that do not exist yet stay
// as written below the nearest one that does; they are made by the spool itself.
fs::path resolvedDataFolder(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(folder, error);
  return error ? folder : resolved;
}

std::optional<fs::path> defaultSpoolRoot(const char* xdgDataHome, const char* home) {
  if (auto dataHome = absoluteFolder(xdgDataHome)) return resolvedDataFolder(*dataHome) / kSpoolFolder;
  if (auto homeFolder = absoluteFolder(home)) {
    return resolvedDataFolder(*homeFolder / ".local/share") / kSpoolFolder;
  }
  return std::nullopt;
}

EncryptedSpool::EncryptedSpool(fs::path root, std::shared_ptr<RecordingKeyStore> keys,
                               std::shared_ptr<SpoolRandomness> random,
                               std::shared_ptr<SpoolCapacityProviding> capacity,
                               std::shared_ptr<SpoolFaultInjecting> fault, SpoolPolicy policy,
                               SpoolLockRegistry& locks, std::shared_ptr<SpoolPartRemuxing> remuxing)
    : root_(std::move(root)),
      keys_(std::move(keys)),
      random_(std::move(random)),
      capacity_(std::move(capacity)),
      fault_(std::move(fault)),
      policy_(policy),
      shared_(locks.stateFor(root_)),
      remuxing_(std::move(remuxing)) {}

EncryptedSpool::~EncryptedSpool() {
  // Its job in hand works on this instance: it ends first.
  keyWorker_.reset();
  const std::lock_guard guard(shared_->mutex);
  std::erase_if(shared_->issued, [this](const auto& entry) { return entry.second.owner == this; });
  std::erase_if(shared_->retainedSourceInUse,
                [this](const auto& entry) { return entry.second == this; });
}

void EncryptedSpool::ensureRootDirectory() {
  const auto guard = lock();
  ensureRootDirectoryLocked(guard);
}

void EncryptedSpool::ensureDirectory(const fs::path& directory) {
  const auto guard = lock();
  ensureDirectoryLocked(guard, directory);
}

SpoolManifest EncryptedSpool::loadManifest(std::string_view recordingID) {
  const auto guard = lock();
  return readManifest(openRecordingDirectoryLocked(guard, recordingID));
}

SpoolNonce EncryptedSpool::uniqueNonce(const std::set<SpoolNonce>& used) {
  return drawUniqueNonce(*random_, used);
}

void EncryptedSpool::ensureRootDirectoryLocked(const OperationLock&) {
  struct stat status {};
  if (::lstat(root_.c_str(), &status) == 0) {
    requireSafeDirectory(root_);
    return;
  }
  // The folders to make, deepest first, up to the nearest ancestor that exists.
  std::vector<fs::path> missing{root_};
  fs::path ancestor = root_.parent_path();
  while (!pathEntryExists(ancestor)) {
    const fs::path parent = ancestor.parent_path();
    if (parent == ancestor || parent.empty()) fail(SpoolError::Case::unsafeLayout);
    missing.push_back(ancestor);
    ancestor = parent;
  }
  if (!pathHasFileType(ancestor, SpoolFileType::directory)) fail(SpoolError::Case::unsafeLayout);
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    createPrivateDirectory(*folder);
  }
  requireSafeDirectory(root_);
}

std::vector<std::string> EncryptedSpool::rootEntryNames() const {
  const auto guard = lock();
  if (!pathEntryExists(root())) return {};
  requireSafeDirectory(root());
  return listFolderEntries(root());
}

void EncryptedSpool::ensureDirectoryLocked(const OperationLock& guard, const fs::path& directory) {
  if (pathEntryExists(directory)) {
    requireSafeDirectory(directory);
    return;
  }
  const fs::path parent = directory.parent_path();
  if (parent == directory || !isBelow(directory, root_)) fail(SpoolError::Case::unsafeLayout);
  if (parent.lexically_normal() == root_.lexically_normal()) {
    ensureRootDirectoryLocked(guard);
  } else if (pathEntryExists(parent)) {
    requireSafeDirectory(parent);
  } else {
    ensureDirectoryLocked(guard, parent);
  }
  try {
    createPrivateDirectory(directory);
  } catch (const std::system_error& error) {
    // Made meanwhile by someone else (a folder swapped under us): judged below as one found.
    if (error.code() != std::errc::file_exists) throw;
  }
  requireSafeDirectory(directory);
}

const crypto::SecureBytes& EncryptedSpool::recordingKeyLocked(const OperationLock& guard,
                                                              std::string_view recordingID) const {
  OperationKeys* keys = guard.keys();
  if (keys == nullptr) {
    // A commit, which reads its recording's key before it takes the lock.
    const auto open = shared_->openRecordingKeys.find(recordingID);
    if (open == shared_->openRecordingKeys.end()) fail(SpoolError::Case::missingKey);
    return open->second;
  }
  const auto loaded = keys->loaded.find(recordingID);
  if (loaded == keys->loaded.end()) {
    throw KeychainCallNeeded{KeychainCallNeeded::Kind::load, std::string(recordingID)};
  }
  // Read before the lock was taken and gone since, or never there: an ordinary refusal.
  if (!loaded->second) {
    fail(keys->unanswered.contains(recordingID) ? SpoolError::Case::keyUnavailable
                                                : SpoolError::Case::missingKey);
  }
  return *loaded->second;
}

void EncryptedSpool::deleteRecordingKeyLocked(const OperationLock& guard,
                                              std::string_view recordingID) {
  forgetOpenRecordingKeyLocked(guard, recordingID);
  OperationKeys* keys = guard.keys();
  if (keys == nullptr) fail(SpoolError::Case::missingKey);
  if (!keys->deleted.contains(recordingID)) {
    throw KeychainCallNeeded{KeychainCallNeeded::Kind::remove, std::string(recordingID)};
  }
}

void EncryptedSpool::callKeychain(OperationKeys& operationKeys, const KeychainCallNeeded& call) {
  const std::string& id = call.recordingID;
  switch (call.kind) {
    case KeychainCallNeeded::Kind::load:
      try {
        operationKeys.loaded.insert_or_assign(id, keys().loadKey(id));
        operationKeys.unanswered.erase(id);
      } catch (const SpoolError& error) {
        operationKeys.loaded.insert_or_assign(id, std::nullopt);
        if (error.errorCase() == SpoolError::Case::keyUnavailable) operationKeys.unanswered.insert(id);
      }
      return;
    case KeychainCallNeeded::Kind::remove:
      keys().deleteKey(id);
      operationKeys.deleted.insert(id);
      operationKeys.loaded.erase(id);
      return;
  }
  LW_UNREACHABLE("every kind is listed");
}

bool EncryptedSpool::hasIssuedPartLocked(const OperationLock&,
                                         std::string_view recordingID) const {
  for (const auto& [token, issued] : shared_->issued) {
    if (issued.handle.recordingID == recordingID) return true;
  }
  return false;
}

fs::path EncryptedSpool::openRecordingDirectoryLocked(const OperationLock&,
                                                      std::string_view recordingID) const {
  if (!isValidSpoolIdentifier(recordingID)) fail(SpoolError::Case::invalidIdentifier);
  requireSafeDirectory(root_);
  fs::path folder = root_ / recordingID;
  requireSafeDirectory(folder, SpoolModeCheck::anyMode);
  return folder;
}

}  // namespace lw
