#include "spool/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

bool lstatPath(const fs::path& path, struct stat& status) {
  return ::lstat(path.c_str(), &status) == 0;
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
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > cap) {
    fail(SpoolError::Case::partTooLarge);
  }
  return fd;
}

void removeContents(int folder, int depth) {
  if (depth > kMaximumRemovalDepth) fail(SpoolError::Case::cleanupFailed);
  std::vector<std::string> names;
  {
    const int listing = ::dup(folder);
    if (listing < 0) fail(SpoolError::Case::cleanupFailed);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      fail(SpoolError::Case::cleanupFailed);
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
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

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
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
  if (!lstatPath(folder, status) || !S_ISDIR(status.st_mode)) fail(SpoolError::Case::unsafeLayout);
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

std::vector<std::string> listFolderEntries(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "open folder");
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    throwErrno(error, "list folder");
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throwErrno(error, "list folder");
  return names;
}

SpoolFileContents readBoundedRegularFile(const fs::path& file, std::int64_t cap) {
  struct stat status {};
  FileDescriptor fd = openForReading(file, cap, status);
  SpoolFileContents contents;
  contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
  crypto::Sha256 hasher;
  const auto limit = static_cast<std::uint64_t>(cap);
  std::uint64_t total = 0;
  std::uint8_t piece[kPieceBytes];
  for (;;) {
    // One byte beyond the cap is asked for, so a file that grew since fstat is caught.
    const std::uint64_t wanted = std::min<std::uint64_t>(kPieceBytes, limit - total + 1);
    const ssize_t n = readRetrying(fd.get(), piece, static_cast<std::size_t>(wanted));
    if (n < 0) throwErrno(errno, "read");
    if (n == 0) break;
    if (total + static_cast<std::uint64_t>(n) > limit) fail(SpoolError::Case::partTooLarge);
    total += static_cast<std::uint64_t>(n);
    const std::span<const std::uint8_t> bytes(piece, static_cast<std::size_t>(n));
    contents.bytes.insert(contents.bytes.end(), bytes.begin(), bytes.end());
    hasher.update(bytes);
  }
  contents.sha256 = text::hexString(hasher.finish());
  return contents;
}

SpoolFileHash hashBoundedRegularFile(const fs::path& file, std::int64_t cap) {
  struct stat status {};
  FileDescriptor fd = openForReading(file, cap, status);
  crypto::Sha256 hasher;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> piece(kPieceBytes);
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
  FileDescriptor fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
  reach(fault, SpoolWriteStep::temporaryCreated);
  const std::size_t half = bytes.size() / 2;
  writeAll(fd.get(), bytes.first(half));
  reach(fault, SpoolWriteStep::temporaryHalfWritten);
  writeAll(fd.get(), bytes.subspan(half));
  reach(fault, SpoolWriteStep::temporaryWritten);
  if (::fsync(fd.get()) != 0) throwErrno(errno, "fsync");
  reach(fault, SpoolWriteStep::temporarySynced);
  // A restrictive umask may have narrowed the mode at creation; the result is not needed.
  (void)::fchmod(fd.get(), 0600);
  if (fd.close() != 0) throwErrno(errno, "close");
  reach(fault, SpoolWriteStep::temporaryClosed);
}

void commitFile(const fs::path& temporary, const fs::path& final, const fs::path& folder,
                SpoolReplace replace, SpoolFaultInjecting* fault) {
  if (!pathHasFileType(folder, SpoolFileType::directory) ||
      !pathHasFileType(temporary, SpoolFileType::regularFile)) {
    fail(SpoolError::Case::unsafeLayout);
  }
  // Any entry counts, a dangling link included: a link is never replaced or written through.
  const bool finalExists = pathEntryExists(final);
  if (replace == SpoolReplace::ifExisting) {
    replace = finalExists ? SpoolReplace::always : SpoolReplace::never;
  }
  if (finalExists) {
    if (replace == SpoolReplace::never || !pathHasFileType(final, SpoolFileType::regularFile)) {
      fail(SpoolError::Case::unsafeLayout);
    }
  }
  if (replace == SpoolReplace::never) {
    // The kernel refuses an existing target atomically, so a name that appears meanwhile is
    // never overwritten.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) fail(SpoolError::Case::duplicatePart);
      if (errno != EINVAL && errno != ENOSYS) fail(SpoolError::Case::unsafeLayout);
      // A file system without no-replace renames: test once more right before the rename.
      if (pathEntryExists(final)) fail(SpoolError::Case::duplicatePart);
      if (::rename(temporary.c_str(), final.c_str()) != 0) fail(SpoolError::Case::unsafeLayout);
    }
  } else if (::rename(temporary.c_str(), final.c_str()) != 0) {
    fail(SpoolError::Case::unsafeLayout);
  }
  reach(fault, SpoolWriteStep::renamed);
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) fail(SpoolError::Case::unsafeLayout);
  (void)::fchmodat(directory.get(), final.filename().c_str(), 0600, 0);
  reach(fault, SpoolWriteStep::folderSynced);
}

void removeStaleTemporaryFile(const fs::path& temporary) {
  struct stat status {};
  if (!lstatPath(temporary, status)) {
    if (errno == ENOENT) return;
    fail(SpoolError::Case::unsafeLayout);
  }
  if (!S_ISREG(status.st_mode) || ::unlink(temporary.c_str()) != 0) {
    fail(SpoolError::Case::unsafeLayout);
  }
}

void removeRegularFile(const fs::path& file, SpoolPresence presence) {
  struct stat status {};
  if (!lstatPath(file, status)) {
    if (errno == ENOENT && presence == SpoolPresence::optional) return;
    fail(SpoolError::Case::unsafeLayout);
  }
  if (!S_ISREG(status.st_mode) || ::unlink(file.c_str()) != 0) fail(SpoolError::Case::unsafeLayout);
}

void removeDirectoryTree(const fs::path& folder) {
  if (!pathHasFileType(folder, SpoolFileType::directory)) fail(SpoolError::Case::unsafeLayout);
  {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) fail(SpoolError::Case::unsafeLayout);
    removeContents(fd.get(), 0);
  }
  if (::rmdir(folder.c_str()) != 0) fail(SpoolError::Case::cleanupFailed);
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
