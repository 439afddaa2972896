#pragma once

// What the spool asks of the platform beyond files: the room left on the spool's volume and
// secure random bytes. Each comes through a small interface, injected when the spool is built.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>

#include "core/Crypto.h"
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
class FileSystemCapacity final : public SpoolCapacityProviding {
 public:
  std::int64_t availableCapacity(const std::filesystem::path& root) const override;
  std::int64_t allocatedSize(const std::filesystem::path& path) const override;
};

// The sizes of all entries below `path`, hidden ones included, or the size of `path` itself when it
// is not a folder; folders add nothing of their own. An entry below that is a link (or anything
// else not the spool's) counts with its own size and is never followed. `path` itself being a link,
// or not examinable, is SpoolError::unsafeLayout; a sum beyond 64 bits quotaExceeded; a listing
// error is the platform's.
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
