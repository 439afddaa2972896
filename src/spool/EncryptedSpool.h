#pragma once

// The one store of recordings on disk. An instance is a thread-safe object whose operations never
// suspend: each runs whole under the lock that every instance over the same root shares, and
// callers on the main queue run it on the blocking pool.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "spool/SpoolFiles.h"
#include "spool/SpoolLockRegistry.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolPolicy.h"
#include "spool/SpoolProviders.h"

namespace lw {

// "<data home>/Lumenwarden Companion/Recordings": $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share. None when neither gives an absolute folder.
std::optional<std::filesystem::path> defaultSpoolRoot(const char* xdgDataHome, const char* home);

class EncryptedSpool {
 public:
  // Touches no file. Every spool built over one root with the same registry shares its lock.
  EncryptedSpool(std::filesystem::path root, std::shared_ptr<SpoolRandomness> random,
                 std::shared_ptr<SpoolCapacityProviding> capacity,
                 std::shared_ptr<SpoolFaultInjecting> fault, SpoolPolicy policy,
                 SpoolLockRegistry& locks);

  const std::filesystem::path& root() const { return root_; }
  const SpoolPolicy& policy() const { return policy_; }

  // Makes sure the root exists as a private folder (0700), creating it and its missing ancestors.
  void ensureRootDirectory();
  // Makes sure a folder below the root exists as a private folder, creating missing parents.
  void ensureDirectory(const std::filesystem::path& directory);
  // The recording's validated manifest.
  SpoolManifest loadManifest(std::string_view recordingID);

  // 12 random bytes that none of `used` holds (invalidNonce, duplicateNonce).
  SpoolNonce uniqueNonce(const std::set<SpoolNonce>& used);

 protected:
  // Held for the whole of every operation; the *Locked helpers expect it held.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(*lock_); }

  void ensureRootDirectoryLocked();
  void ensureDirectoryLocked(const std::filesystem::path& directory);
  // The common opening of one recording: a valid identifier (invalidIdentifier), a private root
  // and a real folder for the recording (unsafeLayout). Returns the recording's folder.
  std::filesystem::path openRecordingDirectoryLocked(std::string_view recordingID) const;

  SpoolFaultInjecting* fault() const { return fault_.get(); }
  SpoolRandomness& random() const { return *random_; }
  SpoolCapacityProviding& capacity() const { return *capacity_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<SpoolRandomness> random_;
  std::shared_ptr<SpoolCapacityProviding> capacity_;
  std::shared_ptr<SpoolFaultInjecting> fault_;
  SpoolPolicy policy_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace lw
