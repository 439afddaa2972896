#include "spool/SpoolProviders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"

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

std::int64_t FileSystemCapacity::allocatedSize(const fs::path& path) const {
  return measureAllocatedSize(path);
}

namespace {

void addSize(std::int64_t& total, std::int64_t size) {
  if (__builtin_add_overflow(total, size, &total)) throw SpoolError(SpoolError::Case::quotaExceeded);
}

// The sizes below an open folder. Every entry that is not a folder counts with its own size, a link
// or anything else foreign included: it is never followed, and it never stops a measurement (and
// so capture). An entry that goes while it is measured counts nothing.
std::int64_t sizeBelow(int folder) {
  std::int64_t total = 0;
  for (const auto& name : listOpenFolder(folder)) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw std::system_error(errno, std::generic_category(), "stat");
    }
    if (!S_ISDIR(status.st_mode)) {
      addSize(total, static_cast<std::int64_t>(status.st_size));
      continue;
    }
    FileDescriptor child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
      throw std::system_error(errno, std::generic_category(), "open folder");
    }
    addSize(total, sizeBelow(child.get()));
  }
  return total;
}

}  // namespace

std::int64_t measureAllocatedSize(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
    throw SpoolError(SpoolError::Case::unsafeLayout);
  }
  if (!S_ISDIR(status.st_mode)) return static_cast<std::int64_t>(status.st_size);
  const FileDescriptor folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) throw SpoolError(SpoolError::Case::unsafeLayout);
  return sizeBelow(folder.get());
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
