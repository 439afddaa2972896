/*
 * Derives words and UUIDs from the virtual fill(), so a source with fixed bytes makes both
 * repeatable.
 */
#include "core/Random.h"

#include <array>

#include "core/Crypto.h"

namespace lw {

std::uint64_t RandomSource::nextWord() {
  std::array<std::uint8_t, 8> bytes{};
  fill(bytes);
  std::uint64_t word = 0;
  // The first byte ends up highest, whatever the machine's byte order.
  for (const auto byte : bytes) word = (word << 8) | byte;
  return word;
}

Uuid RandomSource::uuid() {
  Uuid::Bytes bytes{};
  fill(bytes);
  return Uuid::version4(bytes);
}

void SecureRandomSource::fill(std::span<std::uint8_t> out) { crypto::randomBytes(out); }

}  // namespace lw
