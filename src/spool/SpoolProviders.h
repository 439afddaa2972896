#pragma once

// What the spool asks of the platform beyond files: the room left on the spool's volume and
// secure random bytes. Each comes through a small interface, injected when the spool is built.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "core/Crypto.h"
#include "core/Log.h"
#include "core/Random.h"
#include "spool/SpoolValueRules.h"

namespace lw {

class SpoolCapacityProviding {
 public:
  virtual ~SpoolCapacityProviding() = default;
  // Bytes still available on the volume that holds (or will hold) `root`. Throws the platform's
  // error when the volume cannot be queried.
  virtual std::int64_t availableCapacity(const std::filesystem::path& root) const = 0;
  // The bytes used below `path` (see measureAllocatedSize).
  virtual std::int64_t allocatedSize(const std::filesystem::path& path) const = 0;
};

// The volume of the nearest existing ancestor, so the answer is right before the root exists.
// The allocated size comes from a SpoolSizeCache, so a commit does not visit every file.
// The category the spool's few messages are filed under.
inline constexpr std::string_view kSpoolLogCategory = "spool";

class FileSystemCapacity final : public SpoolCapacityProviding {
 public:
  FileSystemCapacity();
  // Says once for each place below the spool that it cannot read (it then counts nothing).
  explicit FileSystemCapacity(Logger log);
  ~FileSystemCapacity() override;
  std::int64_t availableCapacity(const std::filesystem::path& root) const override;
  std::int64_t allocatedSize(const std::filesystem::path& path) const override;

 private:
  std::unique_ptr<class SpoolSizeCache> sizes_;
};

// measureAllocatedSize, remembering what it saw. A folder whose inode and times are as they were
// (and far enough behind the last look to tell a later change apart) still holds the same names,
// so only its subfolders are visited again; in a folder that changed, every name is examined
// again but the published parts ("000007.part"), which are never replaced: a part's name and
// inode number still give its size. An entry added, removed or renamed anywhere below changes its
// folder, and is seen. Files written in place are examined every time in the spool's private
// folders, where capture writes them; everywhere else the spool writes a temporary and renames
// it. An entry below that cannot be read counts nothing and is looked at again next time; the
// first time a place cannot be read it goes to `unreadable` (relative to the measured path).
// Thread-safe.
class SpoolSizeCache {
 public:
  // `fileClock`: the wall clock file times are taken from (fileClockNanoseconds), in nanoseconds.
  explicit SpoolSizeCache(std::function<std::int64_t()> fileClock,
                          std::function<void(const std::filesystem::path&)> unreadable = {});
  ~SpoolSizeCache();
  std::int64_t measure(const std::filesystem::path& path);

 private:
  struct Folder;
  std::function<std::int64_t()> fileClock_;
  std::function<void(const std::filesystem::path&)> unreadable_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::unique_ptr<Folder>> roots_;
  std::set<std::filesystem::path> reportedUnreadable_;
};

// The sizes of all entries below `path`, hidden ones included, or the size of `path` itself when it
// is not a folder; folders add nothing of their own. An entry below that is a link (or anything
// else not the spool's) counts with its own size and is never followed; one the user may not read
// counts nothing: space is never refused for it. `path` itself being a link, or not examinable, is
// SpoolError::unsafeLayout; a sum beyond 64 bits quotaExceeded; a listing error is the platform's.
std::int64_t measureAllocatedSize(const std::filesystem::path& path);

// The spool's view of the process's random source: bytes come as secure bytes because
// recording keys are drawn here too.
class SpoolRandomness : public RandomSource {
 public:
  // `count` bytes from a secure source; a failing source is SpoolError::invalidNonce.
  virtual crypto::SecureBytes randomBytes(std::size_t count) = 0;
  void fill(std::span<std::uint8_t> out) final;
};

class SystemRandomness final : public SpoolRandomness {
 public:
  crypto::SecureBytes randomBytes(std::size_t count) override;
};

// A 12-byte nonce that no part of the recording uses yet: up to 8 draws, then duplicateNonce; a
// draw of another length or a failing source is invalidNonce.
SpoolNonce drawUniqueNonce(SpoolRandomness& random, const std::set<SpoolNonce>& used);

}  // namespace lw
