#pragma once

#include <cstdint>
#include <span>

#include "core/Uuid.h"

namespace lw {

// The process's one source of randomness. Injected like time, so that tests fix what would
// otherwise differ from run to run; the production one is made once by the entry point.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely; throws when no randomness can be had.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t nextWord();
  // A version-4 UUID from this source.
  Uuid uuid();
};

// The operating system's secure random source, through OpenSSL.
class SecureRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace lw
