// A part's plaintext hashed while it arrives: the digest covers exactly the bytes that arrived,
// however they came and whatever lies in the room after them.

#include "spool/PlaintextPartBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Text.h"

namespace lw {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBufferMiB = 1'048'576;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return bytes;
}

std::string expectedDigest(std::span<const std::uint8_t> bytes) { return text::hexString(crypto::sha256(bytes)); }

TEST(PlaintextPartBuffer, HashesExactlyTheBytesThatArrived) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t size;      // what arrives
    std::size_t piece;     // bytes per arrival
    std::size_t growAt;    // room grows to `size` once this many arrived (0: never)
  };
  const Case cases[] = {
      {"empty", 1, 0, 1, 0},
      {"a few bytes", 6, 5, 5, 0},
      {"one read", 256 * 1'024 + 1, 256 * 1'024, 256 * 1'024, 0},
      {"uneven pieces", 3 * kBufferMiB + 18, 3 * kBufferMiB + 17, 65'537, 0},
      {"grown half-way", 1'500'000, 3 * kBufferMiB + 17, 300'000, 1'500'000},
      {"shorter than the room", 3 * kBufferMiB, 2 * kBufferMiB + 3, 700'001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes audio = pattern(c.size, 7);
    PlaintextPartBuffer buffer(c.capacity);
    // Room not yet arrived at holds other bytes, so hashing past what arrived changes the digest.
    std::fill_n(buffer.data(), buffer.capacity(), 0xEE);
    std::size_t arrived = 0;
    while (arrived < c.size) {
      if (c.growAt != 0 && arrived == c.growAt) {
        buffer.grow(c.size + 1);
        std::fill(buffer.data() + arrived, buffer.data() + buffer.capacity(), 0xEE);
      }
      const std::size_t size = std::min({c.piece, c.size - arrived, buffer.capacity() - arrived});
      std::copy_n(audio.data() + arrived, size, buffer.data() + arrived);
      arrived += size;
      buffer.arrived(arrived);
    }
    buffer.complete(arrived);
    EXPECT_EQ(buffer.sha256(), expectedDigest(audio));
    EXPECT_EQ(buffer.sha256(), expectedDigest(audio));  // taken once, kept
    EXPECT_TRUE(std::ranges::equal(buffer.bytes(), audio));
  }
}

TEST(PlaintextPartBuffer, NothingIsTakenBeforeItIsCompleteAndAMoveKeepsTheDigest) {
  const Bytes audio = pattern(4 * kBufferMiB, 1);
  for (const std::size_t arrived : {std::size_t{0}, kBufferMiB, audio.size()}) {
    SCOPED_TRACE(arrived);
    PlaintextPartBuffer buffer(audio.size());
    std::copy(audio.begin(), audio.end(), buffer.data());
    buffer.arrived(arrived);
    EXPECT_THROW(buffer.sha256(), std::logic_error);
    EXPECT_THROW(buffer.bytes(), std::logic_error);
  }
  PlaintextPartBuffer completed(audio.size());
  std::copy(audio.begin(), audio.end(), completed.data());
  completed.complete(audio.size());
  PlaintextPartBuffer replaced(kBufferMiB);
  replaced = std::move(completed);
  EXPECT_EQ(replaced.sha256(), expectedDigest(audio));
}

}  // namespace
}  // namespace lw
