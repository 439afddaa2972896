#include "spool/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "core/Check.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 65'536;
// A spool folder is two levels deep; anything far deeper is not the spool's.
constexpr int kMaximumRemovalDepth = 16;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

void reach(SpoolFaultInjecting* fault, SpoolWriteStep step) {
  if (fault != nullptr) fault->reached(step);
}

std::atomic<SpoolDurabilityRecording*> durabilityRecorder{nullptr};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

struct SpoolRootScope::State {
  fs::path root;
  SpoolRootScope::State* previous = nullptr;
  // The proven root, opened on first use; invalid until then or while it cannot be proven.
  FileDescriptor rootFolder{-1};
  // Why the root could not be opened or proven the last time it was tried.
  int refusal = 0;
};

namespace {

thread_local SpoolRootScope::State* currentScope = nullptr;

bool ownedByUserOrSystem(const struct stat& status) {
  return status.st_uid == ::geteuid() || status.st_uid == 0;
}

// Every ancestor of the open root, up to the file-system root: owned by root or the user, and
// writable by nobody else unless sticky (like /tmp). In a sticky folder only the owner of an entry
// may move it, and the folder below is the root or another ancestor, so root's or the user's.
bool ancestorsAreSafe(int root, const struct stat& rootStatus) {
  FileDescriptor child(::dup(root));
  if (!child.valid()) return false;
  struct stat childStatus = rootStatus;
  for (int level = 0; level < 256; ++level) {
    FileDescriptor parent(::openat(child.get(), "..", kFolderFlags));
    struct stat parentStatus {};
    if (!parent.valid() || ::fstat(parent.get(), &parentStatus) != 0) return false;
    if (parentStatus.st_dev == childStatus.st_dev && parentStatus.st_ino == childStatus.st_ino) {
      return true;  // "/" is its own parent
    }
    if (!ownedByUserOrSystem(parentStatus)) return false;
    if ((parentStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parentStatus.st_mode & S_ISVTX) == 0) {
      return false;
    }
    if (::dup2(parent.get(), child.get()) < 0) return false;
    childStatus = parentStatus;
  }
  return false;
}

// The running scope's root descriptor, opened and proven on first use; -1 with errno set when
// there is none to use.
int scopeRoot(SpoolRootScope::State& scope) {
  if (scope.rootFolder.valid()) return scope.rootFolder.get();
  FileDescriptor opened(::open(scope.root.c_str(), kFolderFlags));
  if (!opened.valid()) {
    scope.refusal = errno;
    return -1;
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0 || status.st_uid != ::geteuid() ||
      !ancestorsAreSafe(opened.get(), status)) {
    scope.refusal = EACCES;
    errno = EACCES;
    return -1;
  }
  scope.refusal = 0;
  scope.rootFolder = std::move(opened);
  return scope.rootFolder.get();
}

// Where a primitive finds an entry: a folder descriptor and the entry's name in it.
struct Entry {
  FileDescriptor owned{-1};  // the folder, when it was opened for this entry
  int folder = AT_FDCWD;
  std::string name;
  bool unprovenRoot = false;
};

// The components of `path` below the running scope's root; none when there is no scope or the path
// is not below its root (an empty list for the root itself).
std::optional<std::vector<std::string>> belowScopeRoot(const fs::path& path) {
  if (currentScope == nullptr) return std::nullopt;
  const fs::path relative = path.lexically_normal().lexically_relative(
      currentScope->root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::vector<std::string> components;
  for (const auto& component : relative) {
    if (component == "." || component.empty()) continue;
    components.push_back(component.string());
  }
  return components;
}

// Reaches the entry at `path`. Below the scope's root: from its descriptor, each folder on the way
// opened without following a link and owned by the user. Anywhere else: by path. False with errno
// set when a folder on the way cannot be reached.
bool locate(const fs::path& path, Entry& entry) {
  const auto components = belowScopeRoot(path);
  if (!components) {
    entry.name = path.string();
    return true;
  }
  const int root = scopeRoot(*currentScope);
  if (components->empty()) {
    // The root itself: by its descriptor once proven. Until then it is examined by path, so a
    // link or a foreign folder there shows as what it is, and never opened.
    if (root >= 0) {
      entry.folder = root;
      entry.name = ".";
      return true;
    }
    entry.unprovenRoot = true;
    entry.name = path.string();
    return true;
  }
  if (root < 0) return false;
  int folder = root;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    FileDescriptor next(::openat(folder, (*components)[i].c_str(), kFolderFlags));
    struct stat status {};
    if (!next.valid()) return false;
    if (::fstat(next.get(), &status) != 0) return false;
    if (status.st_uid != ::geteuid()) {
      errno = EACCES;
      return false;
    }
    entry.owned = std::move(next);
    folder = entry.owned.get();
  }
  entry.folder = folder;
  entry.name = components->back();
  return true;
}

bool lstatPath(const fs::path& path, struct stat& status) {
  Entry entry;
  return locate(path, entry) &&
         ::fstatat(entry.folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens the entry at `path` with `flags`; -1 with errno set on failure.
FileDescriptor openEntry(const fs::path& path, int flags, mode_t mode = 0) {
  Entry entry;
  if (!locate(path, entry)) return FileDescriptor(-1);
  if (entry.unprovenRoot) {
    errno = currentScope->refusal;
    return FileDescriptor(-1);
  }
  return FileDescriptor(::openat(entry.folder, entry.name.c_str(), flags | O_CLOEXEC, mode));
}

// The root of the running scope, when `path` names it and it could not be proven.
bool isRefusedScopeRoot(const fs::path& path) {
  const auto components = belowScopeRoot(path);
  return components && components->empty() && scopeRoot(*currentScope) < 0;
}

mode_t fileTypeBits(SpoolFileType type) {
  switch (type) {
    case SpoolFileType::regularFile:
      return S_IFREG;
    case SpoolFileType::directory:
      return S_IFDIR;
    case SpoolFileType::symbolicLink:
      return S_IFLNK;
  }
  LW_UNREACHABLE("every case is listed");
}

ssize_t readRetrying(int fd, std::uint8_t* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Opens a file to read. Only a regular file is ever opened: a FIFO, socket or device in its place
// is refused from lstat, and the open neither follows a link nor blocks.
FileDescriptor openForReading(const fs::path& file, std::int64_t cap, struct stat& status) {
  if (cap < 0) fail(SpoolError::Case::partTooLarge);
  if (!lstatPath(file, status) || S_ISLNK(status.st_mode)) fail(SpoolError::Case::unsafeLayout);
  if (!S_ISREG(status.st_mode)) fail(SpoolError::Case::partTooLarge);
  FileDescriptor fd = openEntry(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > cap) {
    fail(SpoolError::Case::partTooLarge);
  }
  return fd;
}

void removeContents(int folder, int depth) {
  if (depth > kMaximumRemovalDepth) fail(SpoolError::Case::cleanupFailed);
  std::vector<std::string> names;
  try {
    names = listOpenFolder(folder);
  } catch (const std::system_error&) {
    fail(SpoolError::Case::cleanupFailed);
  }
  for (const auto& name : names) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      fail(SpoolError::Case::cleanupFailed);
    }
    if (S_ISDIR(status.st_mode)) {
      FileDescriptor child(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) fail(SpoolError::Case::cleanupFailed);
      removeContents(child.get(), depth + 1);
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) fail(SpoolError::Case::cleanupFailed);
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      fail(SpoolError::Case::cleanupFailed);
    }
  }
}

}  // namespace

SpoolRootScope::SpoolRootScope(fs::path root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->previous = std::exchange(currentScope, state_.get());
}

SpoolRootScope::~SpoolRootScope() { currentScope = state_->previous; }

SpoolDurabilityRecording* setSpoolDurabilityRecorder(SpoolDurabilityRecording* recorder) {
  return durabilityRecorder.exchange(recorder);
}

void noteDurableStep(SpoolDurableStep step, const fs::path& path, const fs::path& source) {
  if (SpoolDurabilityRecording* recorder = durabilityRecorder.load()) {
    recorder->record(SpoolDurableEvent{step, path, source});
  }
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::close() { return ::close(std::exchange(fd_, -1)); }

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void requireSafeDirectory(const fs::path& folder, SpoolModeCheck modeCheck) {
  struct stat status {};
  if (!lstatPath(folder, status) || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      isRefusedScopeRoot(folder)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  if (modeCheck == SpoolModeCheck::privateMode && (status.st_mode & 0777) != 0700) {
    fail(SpoolError::Case::unsafeLayout);
  }
}

void requireSafeRegularFile(const fs::path& file, SpoolModeCheck modeCheck) {
  struct stat status {};
  if (!lstatPath(file, status) || !S_ISREG(status.st_mode)) fail(SpoolError::Case::unsafeLayout);
  if (modeCheck == SpoolModeCheck::privateMode && (status.st_mode & 0777) != 0600) {
    fail(SpoolError::Case::unsafeLayout);
  }
}

bool pathHasFileType(const fs::path& path, SpoolFileType type) {
  struct stat status {};
  return lstatPath(path, status) && (status.st_mode & S_IFMT) == fileTypeBits(type);
}

bool pathEntryExists(const fs::path& path) {
  struct stat status {};
  return lstatPath(path, status);
}

std::vector<SpoolFolderEntry> listOpenFolderInodes(int folder) {
  FileDescriptor listing(::dup(folder));
  if (!listing.valid()) throwErrno(errno, "list folder");
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) throwErrno(errno, "list folder");
  listing.release();
  ::rewinddir(dir);  // the duplicate shares its position with `folder`
  std::vector<SpoolFolderEntry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_ino});
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throwErrno(error, "list folder");
  return entries;
}

std::vector<std::string> listOpenFolder(int folder) {
  std::vector<std::string> names;
  for (auto& entry : listOpenFolderInodes(folder)) names.push_back(std::move(entry.name));
  return names;
}

std::vector<std::string> listFolderEntries(const fs::path& folder) {
  FileDescriptor fd = openEntry(folder, kFolderFlags);
  if (!fd.valid()) throwErrno(errno, "open folder");
  return listOpenFolder(fd.get());
}

namespace {

// Reads the whole file straight into `bytes` and hashes it in one span, which runs faster than
// piece by piece. One byte beyond the cap is asked for, so a file that grew since fstat is caught.
template <class Bytes>
std::string readBoundedInto(const fs::path& file, std::int64_t cap, Bytes& bytes) {
  struct stat status {};
  FileDescriptor fd = openForReading(file, cap, status);
  const auto limit = static_cast<std::uint64_t>(cap);
  bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::uint64_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * total, limit + 1)));
    }
    const ssize_t n = readRetrying(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) fail(SpoolError::Case::partTooLarge);
  }
  bytes.resize(static_cast<std::size_t>(total));
  return text::hexString(crypto::sha256(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
}

}  // namespace

SpoolFileContents readBoundedRegularFile(const fs::path& file, std::int64_t cap) {
  SpoolFileContents contents;
  contents.sha256 = readBoundedInto(file, cap, contents.bytes);
  return contents;
}

SpoolPlaintextContents readBoundedPlaintextFile(const fs::path& file, std::int64_t cap) {
  struct stat status {};
  FileDescriptor fd = openForReading(file, cap, status);
  const auto limit = static_cast<std::uint64_t>(cap);
  // One byte beyond the size is asked for, so a file that grew since fstat is caught.
  PlaintextPartBuffer buffer(static_cast<std::size_t>(status.st_size) + 1);
  // Read in slices, so that the hashing starts with the first.
  constexpr std::uint64_t kReadBytes = 256 * 1024;
  std::uint64_t total = 0;
  for (;;) {
    if (total == buffer.capacity()) {
      if (total > limit) fail(SpoolError::Case::partTooLarge);
      // It grew since fstat: on into a larger buffer, up to one byte beyond the cap.
      buffer.grow(static_cast<std::size_t>(std::min<std::uint64_t>(2 * total, limit + 1)));
    }
    const std::uint64_t wanted = std::min<std::uint64_t>(kReadBytes, buffer.capacity() - total);
    ssize_t n = 0;
    do {
      n = ::pread(fd.get(), buffer.data() + total, wanted, static_cast<off_t>(total));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    buffer.arrived(static_cast<std::size_t>(total));
  }
  if (total > limit) fail(SpoolError::Case::partTooLarge);
  buffer.complete(static_cast<std::size_t>(total));
  return SpoolPlaintextContents{std::move(buffer)};
}

std::int64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t fileClockNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosecondsOf(now);
}

std::int64_t newestFileTime(const struct stat& status) {
  return std::max(nanosecondsOf(status.st_mtim), nanosecondsOf(status.st_ctim));
}

FileDescriptor openBoundedRegularFile(const fs::path& file, std::int64_t cap, struct stat& status) {
  return openForReading(file, cap, status);
}

std::string readOpenedFile(const FileDescriptor& file, std::int64_t cap) {
  struct stat status {};
  if (cap < 0 || ::fstat(file.get(), &status) != 0 || status.st_size > cap) {
    fail(SpoolError::Case::partTooLarge);
  }
  const auto limit = static_cast<std::uint64_t>(cap);
  // One byte beyond the size is asked for, so a file that grew since is caught.
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::uint64_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * total, limit + 1)));
    }
    const ssize_t n = ::pread(file.get(), bytes.data() + total, bytes.size() - total,
                              static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) fail(SpoolError::Case::partTooLarge);
  }
  bytes.resize(static_cast<std::size_t>(total));
  return bytes;
}

SpoolFileHash hashBoundedRegularFile(const fs::path& file, std::int64_t cap) {
  struct stat status {};
  FileDescriptor fd = openForReading(file, cap, status);
  crypto::Sha256 hasher;
  std::uint64_t total = 0;
  // The file may be a part's plaintext audio: the buffer is wiped when it goes.
  crypto::WipedBytes piece(kPieceBytes);
  for (;;) {
    const ssize_t n = readRetrying(fd.get(), piece.data(), piece.size());
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > static_cast<std::uint64_t>(cap)) fail(SpoolError::Case::partTooLarge);
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  return SpoolFileHash{static_cast<std::int64_t>(total), text::hexString(hasher.finish())};
}

void writeNewFile(std::span<const std::uint8_t> bytes, const fs::path& file,
                  SpoolFaultInjecting* fault) {
  FileDescriptor fd = openEntry(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
  noteDurableStep(SpoolDurableStep::created, file);
  reach(fault, SpoolWriteStep::temporaryCreated);
  // A restrictive umask may have narrowed the mode at creation. Set here, on the descriptor, the
  // mode is right before the file ever carries its final name; the result is not needed.
  (void)::fchmod(fd.get(), 0600);
  const std::size_t half = bytes.size() / 2;
  writeAll(fd.get(), bytes.first(half));
  reach(fault, SpoolWriteStep::temporaryHalfWritten);
  writeAll(fd.get(), bytes.subspan(half));
  reach(fault, SpoolWriteStep::temporaryWritten);
  if (::fsync(fd.get()) != 0) throwErrno(errno, "fsync");
  noteDurableStep(SpoolDurableStep::fileSynced, file);
  reach(fault, SpoolWriteStep::temporarySynced);
  if (fd.close() != 0) throwErrno(errno, "close");
  reach(fault, SpoolWriteStep::temporaryClosed);
}

void commitFile(const fs::path& temporary, const fs::path& final, const fs::path& folder,
                SpoolReplace replace, SpoolFaultInjecting* fault) {
  // Both names are taken in the one folder descriptor, so nothing between the checks and the
  // rename can redirect it.
  const fs::path normalFolder = folder.lexically_normal();
  if (temporary.parent_path().lexically_normal() != normalFolder ||
      final.parent_path().lexically_normal() != normalFolder) {
    fail(SpoolError::Case::unsafeLayout);
  }
  FileDescriptor directory = openEntry(folder, kFolderFlags);
  if (!directory.valid()) fail(SpoolError::Case::unsafeLayout);
  const std::string temporaryName = temporary.filename().string();
  const std::string finalName = final.filename().string();
  struct stat status {};
  if (::fstatat(directory.get(), temporaryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  // Any entry counts, a dangling link included: a link is never replaced or written through.
  const bool finalExists =
      ::fstatat(directory.get(), finalName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (replace == SpoolReplace::ifExisting) {
    replace = finalExists ? SpoolReplace::always : SpoolReplace::never;
  }
  if (finalExists && (replace == SpoolReplace::never || !S_ISREG(status.st_mode))) {
    fail(SpoolError::Case::unsafeLayout);
  }
  if (replace == SpoolReplace::never) {
    // The kernel refuses an existing target atomically, so a name that appears meanwhile is
    // never overwritten.
    if (::renameat2(directory.get(), temporaryName.c_str(), directory.get(), finalName.c_str(),
                    RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) fail(SpoolError::Case::duplicatePart);
      if (errno != EINVAL && errno != ENOSYS) fail(SpoolError::Case::unsafeLayout);
      // A file system without no-replace renames: test once more right before the rename.
      if (::fstatat(directory.get(), finalName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        fail(SpoolError::Case::duplicatePart);
      }
      if (::renameat(directory.get(), temporaryName.c_str(), directory.get(),
                     finalName.c_str()) != 0) {
        fail(SpoolError::Case::unsafeLayout);
      }
    }
  } else if (::renameat(directory.get(), temporaryName.c_str(), directory.get(),
                        finalName.c_str()) != 0) {
    fail(SpoolError::Case::unsafeLayout);
  }
  noteDurableStep(SpoolDurableStep::renamed, final, temporary);
  reach(fault, SpoolWriteStep::renamed);
  if (::fsync(directory.get()) != 0) fail(SpoolError::Case::unsafeLayout);
  noteDurableStep(SpoolDurableStep::folderSynced, folder);
  reach(fault, SpoolWriteStep::folderSynced);
}

FileDescriptor openSpoolFile(const fs::path& file, int flags, unsigned mode) {
  FileDescriptor fd = openEntry(file, flags | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
  if ((flags & O_CREAT) != 0) noteDurableStep(SpoolDurableStep::created, file);
  return fd;
}

FileDescriptor createUnnamedSpoolFile(const fs::path& folder) {
  FileDescriptor fd = openEntry(folder, O_TMPFILE | O_WRONLY | O_NOFOLLOW, 0600);
  if (fd.valid()) (void)::fchmod(fd.get(), 0600);  // whatever the umask narrowed
  return fd;
}

bool nameUnnamedSpoolFile(const FileDescriptor& unnamed, const fs::path& file) {
  Entry entry;
  if (!unnamed.valid() || !locate(file, entry) || entry.unprovenRoot) return false;
  // Linking by descriptor itself needs a privilege; through /proc it needs none.
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
  if (::linkat(AT_FDCWD, self.c_str(), entry.folder, entry.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
  noteDurableStep(SpoolDurableStep::created, file);
  return true;
}

void createPrivateDirectory(const fs::path& folder) {
  Entry entry;
  if (!locate(folder, entry) || ::mkdirat(entry.folder, entry.name.c_str(), 0700) != 0) {
    throwErrno(errno, "mkdir");
  }
  noteDurableStep(SpoolDurableStep::created, folder);
  {
    FileDescriptor created(::openat(entry.folder, entry.name.c_str(), kFolderFlags));
    if (!created.valid()) throwErrno(errno, "open folder");
    (void)::fchmod(created.get(), 0700);
  }
  // The files synced into the folder later are only as safe as the folder's own name.
  FileDescriptor parent = entry.folder == AT_FDCWD
                              ? FileDescriptor(::open(folder.parent_path().c_str(), kFolderFlags))
                              : FileDescriptor(::dup(entry.folder));
  if (!parent.valid()) throwErrno(errno, "open folder");
  if (::fsync(parent.get()) != 0) throwErrno(errno, "fsync");
  noteDurableStep(SpoolDurableStep::folderSynced, folder.parent_path());
}

void syncFolder(const fs::path& folder) {
  FileDescriptor directory = openEntry(folder, kFolderFlags);
  if (!directory.valid() || ::fsync(directory.get()) != 0) fail(SpoolError::Case::unsafeLayout);
  noteDurableStep(SpoolDurableStep::folderSynced, folder);
}

void syncFile(const fs::path& file) {
  const FileDescriptor opened = openSpoolFile(file, O_RDONLY);
  if (::fsync(opened.get()) != 0) fail(SpoolError::Case::unsafeLayout);
  noteDurableStep(SpoolDurableStep::fileSynced, file);
}

void removeStaleTemporaryFile(const fs::path& temporary) {
  removeRegularFile(temporary, SpoolPresence::optional);
}

void removeRegularFile(const fs::path& file, SpoolPresence presence) {
  Entry entry;
  struct stat status {};
  if (!locate(file, entry) ||
      ::fstatat(entry.folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && presence == SpoolPresence::optional) return;
    fail(SpoolError::Case::unsafeLayout);
  }
  if (!S_ISREG(status.st_mode) || ::unlinkat(entry.folder, entry.name.c_str(), 0) != 0) {
    fail(SpoolError::Case::unsafeLayout);
  }
  noteDurableStep(SpoolDurableStep::unlinked, file);
}

void removeEmptyFolder(const fs::path& folder) {
  Entry entry;
  if (!locate(folder, entry) || ::unlinkat(entry.folder, entry.name.c_str(), AT_REMOVEDIR) != 0) {
    throwErrno(errno, "remove folder");
  }
  noteDurableStep(SpoolDurableStep::unlinked, folder);
  syncFolder(folder.parent_path());
}

void removeDirectoryTree(const fs::path& folder) {
  Entry entry;
  struct stat status {};
  if (!locate(folder, entry) ||
      ::fstatat(entry.folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  {
    FileDescriptor fd(::openat(entry.folder, entry.name.c_str(), kFolderFlags));
    if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
    removeContents(fd.get(), 0);
  }
  if (::unlinkat(entry.folder, entry.name.c_str(), AT_REMOVEDIR) != 0) {
    fail(SpoolError::Case::cleanupFailed);
  }
  noteDurableStep(SpoolDurableStep::unlinked, folder);
}

void writeRecordFile(std::string_view bytes, const fs::path& temporary, const fs::path& final,
                     SpoolReplace replace, std::int64_t readLimit, SpoolFaultInjecting* fault) {
  if (static_cast<std::int64_t>(bytes.size()) > readLimit) fail(SpoolError::Case::partTooLarge);
  removeStaleTemporaryFile(temporary);
  reach(fault, SpoolWriteStep::staleTemporaryRemoved);
  writeNewFile(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
               temporary, fault);
  commitFile(temporary, final, final.parent_path(), replace, fault);
}

void writeManifest(const SpoolManifest& manifest, const fs::path& recordingFolder,
                   SpoolFaultInjecting* fault) {
  manifest.validate();
  writeRecordFile(encodeManifest(manifest), recordingFolder / spool_layout::kManifestTemporary,
                  recordingFolder / spool_layout::kManifest, SpoolReplace::always,
                  spool_layout::kManifestReadLimit, fault);
}

SpoolManifest readManifest(const fs::path& recordingFolder) {
  const auto contents = readBoundedRegularFile(recordingFolder / spool_layout::kManifest,
                                               spool_layout::kManifestReadLimit);
  return decodeManifest(std::string_view(reinterpret_cast<const char*>(contents.bytes.data()),
                                         contents.bytes.size()));
}

}  // namespace lw
