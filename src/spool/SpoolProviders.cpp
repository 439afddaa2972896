#include "spool/SpoolProviders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolLayout.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr int kMaximumNonceDraws = 8;

bool somethingExistsAt(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::int64_t FileSystemCapacity::availableCapacity(const fs::path& root) const {
  fs::path probe = fs::absolute(root).lexically_normal();
  while (!somethingExistsAt(probe)) {
    fs::path parent = probe.parent_path();
    if (parent == probe || parent.empty()) break;
    probe = std::move(parent);
  }
  struct statvfs volume {};
  if (::statvfs(probe.c_str(), &volume) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs");
  }
  // What an unprivileged writer may still use; the figure saturates rather than wraps.
  const unsigned long long blocks = volume.f_bavail;
  const unsigned long long blockSize = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

FileSystemCapacity::FileSystemCapacity()
    : sizes_(std::make_unique<SpoolSizeCache>(fileClockNanoseconds)) {}

FileSystemCapacity::FileSystemCapacity(Logger log)
    : sizes_(std::make_unique<SpoolSizeCache>(
          fileClockNanoseconds, [log = std::move(log)](const fs::path& place) {
            // Names below the spool are recording ids and the spool's own file names.
            log.notice("Spool space counts without what it cannot read: %{public}s",
                       PublicString(place.string()));
          })) {}
FileSystemCapacity::~FileSystemCapacity() = default;

std::int64_t FileSystemCapacity::allocatedSize(const fs::path& path) const {
  return sizes_->measure(path);
}

namespace {

void addSize(std::int64_t& total, std::int64_t size) {
  if (__builtin_add_overflow(total, size, &total)) throw SpoolError(SpoolError::Case::quotaExceeded);
}

// An entry the user may not look at (a folder left with another owner or without its read or
// search bits): its size is unknown.
bool isUnreadable(int error) { return error == EACCES || error == EPERM; }

// The sizes below an open folder. Every entry that is not a folder counts with its own size, a link
// or anything else foreign included: it is never followed, and it never stops a measurement (and
// so capture). An entry that goes while it is measured counts nothing, and so does one that cannot
// be read.
std::int64_t sizeBelow(int folder) {
  std::int64_t total = 0;
  for (const auto& name : listOpenFolder(folder)) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || isUnreadable(errno)) continue;
      throw std::system_error(errno, std::generic_category(), "stat");
    }
    if (!S_ISDIR(status.st_mode)) {
      addSize(total, static_cast<std::int64_t>(status.st_size));
      continue;
    }
    FileDescriptor child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
      if (isUnreadable(errno)) continue;
      throw std::system_error(errno, std::generic_category(), "open folder");
    }
    addSize(total, sizeBelow(child.get()));
  }
  return total;
}

// The measured path opened as a folder, with its status; none when it is not a folder (its size
// is then in the status). The path itself being a link, or not examinable, is unsafeLayout.
std::optional<FileDescriptor> openMeasuredFolder(const fs::path& path, struct stat& status) {
  if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
    throw SpoolError(SpoolError::Case::unsafeLayout);
  }
  if (!S_ISDIR(status.st_mode)) return std::nullopt;
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0) {
    throw SpoolError(SpoolError::Case::unsafeLayout);
  }
  return folder;
}

}  // namespace

std::int64_t measureAllocatedSize(const fs::path& path) {
  struct stat status {};
  const auto folder = openMeasuredFolder(path, status);
  if (!folder) return static_cast<std::int64_t>(status.st_size);
  return sizeBelow(folder->get());
}

namespace {

bool isPublishedPartName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.';
}

}  // namespace

struct SpoolSizeCache::Folder {
  struct Entry {
    ino_t inode = 0;
    // Unknown until examined: a name new to the listing.
    std::optional<std::int64_t> size;
    std::unique_ptr<Folder> below;
    bool listed = false;
  };
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // The wall-clock time just before the listing was read; none until it is.
  std::optional<std::int64_t> listedAt;
  std::map<std::string, Entry> entries;

  bool listingHolds(const struct stat& status) const {
    return listedAt && device == status.st_dev && inode == status.st_ino &&
           modified == nanosecondsOf(status.st_mtim) && changed == nanosecondsOf(status.st_ctim) &&
           newestFileTime(status) + kFileTimeRacyWindowNanoseconds < *listedAt;
  }

  void relist(int folder, const struct stat& status, std::int64_t now) {
    // Entries are kept in place and marked, so a long folder costs no allocation per name.
    for (auto& [name, entry] : entries) entry.listed = false;
    for (auto& [name, inode] : listOpenFolderInodes(folder)) {
      const auto [at, added] = entries.try_emplace(std::move(name));
      Entry& entry = at->second;
      // A published part is never replaced, so its name and inode still name its size. Any
      // other name is examined again: its inode may have been freed and handed to a newer file.
      if (!added && (entry.inode != inode || (!entry.below && !isPublishedPartName(at->first)))) {
        entry = Entry{};
      }
      entry.inode = inode;
      entry.listed = true;
    }
    std::erase_if(entries, [](const auto& named) { return !named.second.listed; });
    device = status.st_dev;
    inode = status.st_ino;
    modified = nanosecondsOf(status.st_mtim);
    changed = nanosecondsOf(status.st_ctim);
    listedAt = now;
  }

  // The sizes below the open `folder` (at `where`, relative to the measured root), as sizeBelow
  // counts them; each entry that cannot be read goes to `unreadable`.
  std::int64_t measure(int folder, const struct stat& status, bool filesWrittenInPlace,
                       std::int64_t now, const fs::path& where,
                       const std::function<void(const fs::path&)>& unreadable) {
    if (!listingHolds(status)) relist(folder, status, now);
    std::int64_t total = 0;
    for (auto& [name, entry] : entries) {
      if (entry.size && !entry.below && !filesWrittenInPlace) {
        addSize(total, *entry.size);
        continue;
      }
      struct stat child {};
      if (::fstatat(folder, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
        if (isUnreadable(errno)) {
          // Unknown, and looked at again next time: it may be readable by then.
          entry.size.reset();
          entry.below.reset();
          unreadable(where / name);
          continue;
        }
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "stat");
        listedAt.reset();  // gone meanwhile: listed again next time
        entry.size.reset();
        continue;
      }
      entry.inode = child.st_ino;
      if (!S_ISDIR(child.st_mode)) {
        entry.below.reset();
        entry.size = static_cast<std::int64_t>(child.st_size);
        addSize(total, *entry.size);
        continue;
      }
      FileDescriptor opened(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.valid() || ::fstat(opened.get(), &child) != 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {  // replaced meanwhile
          listedAt.reset();
          entry.size.reset();
          continue;
        }
        if (isUnreadable(errno)) {
          entry.below.reset();
          entry.size.reset();
          unreadable(where / name);
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "open folder");
      }
      if (!entry.below) entry.below = std::make_unique<Folder>();
      entry.size = 0;
      addSize(total, entry.below->measure(opened.get(), child,
                                          name == spool_layout::kPrivateFolder, now, where / name,
                                          unreadable));
    }
    return total;
  }
};

SpoolSizeCache::SpoolSizeCache(std::function<std::int64_t()> fileClock,
                               std::function<void(const fs::path&)> unreadable)
    : fileClock_(std::move(fileClock)), unreadable_(std::move(unreadable)) {}
SpoolSizeCache::~SpoolSizeCache() = default;

std::int64_t SpoolSizeCache::measure(const fs::path& path) {
  const std::int64_t now = fileClock_();
  struct stat status {};
  const auto folder = openMeasuredFolder(path, status);
  if (!folder) return static_cast<std::int64_t>(status.st_size);
  const std::lock_guard guard(mutex_);
  std::unique_ptr<Folder>& root = roots_[path];
  if (!root) root = std::make_unique<Folder>();
  // Each place that cannot be read is told once, however many commits measure past it.
  const auto report = [this](const fs::path& place) {
    if (unreadable_ && reportedUnreadable_.insert(place).second) unreadable_(place);
  };
  try {
    return root->measure(folder->get(), status, false, now, fs::path(), report);
  } catch (...) {
    root.reset();
    throw;
  }
}

crypto::SecureBytes SystemRandomness::randomBytes(std::size_t count) {
  crypto::SecureBytes bytes(count);
  if (count == 0) return bytes;
  try {
    crypto::randomBytes(bytes.span());
  } catch (const crypto::CryptoError&) {
    throw SpoolError(SpoolError::Case::invalidNonce);
  }
  return bytes;
}

void SpoolRandomness::fill(std::span<std::uint8_t> out) {
  const crypto::SecureBytes bytes = randomBytes(out.size());
  if (bytes.size() != out.size()) throw SpoolError(SpoolError::Case::invalidNonce);
  std::copy(bytes.span().begin(), bytes.span().end(), out.begin());
}

SpoolNonce drawUniqueNonce(SpoolRandomness& random, const std::set<SpoolNonce>& used) {
  for (int draw = 0; draw < kMaximumNonceDraws; ++draw) {
    const crypto::SecureBytes bytes = random.randomBytes(SpoolNonce{}.size());
    if (bytes.size() != SpoolNonce{}.size()) throw SpoolError(SpoolError::Case::invalidNonce);
    SpoolNonce nonce{};
    std::copy(bytes.span().begin(), bytes.span().end(), nonce.begin());
    if (!used.contains(nonce)) return nonce;
  }
  throw SpoolError(SpoolError::Case::duplicateNonce);
}

}  // namespace lw
