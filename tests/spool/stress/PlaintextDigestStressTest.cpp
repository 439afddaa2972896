// A part's digest while its bytes arrive, hashed by a helper thread and the caller together. Built
// and run in the sanitizer build and, on its own, under ThreadSanitizer (LW_TSAN), which checks
// the hand-over of the hasher between the two threads.

#include "spool/PlaintextDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Crypto.h"
#include "core/Text.h"

namespace lw {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return bytes;
}

std::string expectedDigest(const Bytes& bytes) { return text::hexString(crypto::sha256(bytes)); }

TEST(PlaintextDigest, CoversExactlyTheBytesThatArrivedWhereverTheyAre) {
  constexpr std::size_t kMiB = 1'048'576;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;     // bytes per arrival
    std::size_t moveAt;    // the bytes move to another buffer once this many arrived (0: never)
    bool yieldBetween;
  };
  const Case cases[] = {
      {"empty", 0, 1, 0, false},
      {"a few bytes", 5, 5, 0, false},
      {"one slice, on the caller's thread", 256 * 1'024, 256 * 1'024, 0, false},
      {"just below the helper", kMiB - 1, 65'537, 0, true},
      {"from the helper on", kMiB, kMiB, 0, false},
      {"uneven pieces", 3 * kMiB + 17, 65'537, 0, true},
      {"moved half-way", 3 * kMiB + 17, 300'001, 1'500'000, true},
      {"moved before anything arrived", 2 * kMiB, 2 * kMiB, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes audio = pattern(c.size, 7);
    // Whatever has not arrived yet holds other bytes, so a slice read too early or from the old
    // place after a move changes the digest.
    Bytes first = pattern(c.size, 99);
    Bytes second = pattern(c.size, 55);
    std::uint8_t* place = first.data();
    PlaintextDigest digest(place, c.size);
    std::size_t arrived = 0;
    bool moved = false;
    while (arrived < c.size) {
      if (!moved && c.moveAt != 0 && arrived + 1 >= c.moveAt) {
        std::copy_n(place, arrived, second.data());
        digest.moved(second.data());
        std::fill(first.begin(), first.end(), 0xEE);
        place = second.data();
        moved = true;
      }
      const std::size_t size = std::min(c.piece, c.size - arrived);
      std::copy_n(audio.data() + arrived, size, place + arrived);
      arrived += size;
      digest.arrived(arrived);
      if (c.yieldBetween) std::this_thread::yield();
    }
    digest.complete(arrived);
    EXPECT_EQ(digest.hex(), expectedDigest(audio));
    EXPECT_EQ(digest.hex(), expectedDigest(audio));  // taken once, kept
  }
}

TEST(PlaintextDigest, ThePlaintextMayEndShortOfWhatWasExpected) {
  // A file that shrank since it was measured: the digest covers what arrived.
  const Bytes audio = pattern(2'000'000, 3);
  PlaintextDigest digest(audio.data(), 3'000'000);
  digest.arrived(audio.size());
  digest.complete(audio.size());
  EXPECT_EQ(digest.hex(), expectedDigest(audio));
}

TEST(PlaintextDigest, GoingUnfinishedStopsTheHelperAndTheDigestWaitsForTheEnd) {
  const Bytes audio = pattern(4'000'000, 1);
  for (const std::size_t arrived : {std::size_t{0}, std::size_t{1'000'000}, audio.size()}) {
    SCOPED_TRACE(arrived);
    PlaintextDigest digest(audio.data(), audio.size());
    digest.arrived(arrived);
    EXPECT_THROW(digest.hex(), std::logic_error);
    // Leaves with the helper waiting for bytes or hashing: it is stopped and joined.
  }
  PlaintextDigest completed(audio.data(), audio.size());
  completed.complete(audio.size());
  PlaintextDigest replaced(audio.data(), audio.size());
  replaced = std::move(completed);
  EXPECT_EQ(replaced.hex(), expectedDigest(audio));
}

}  // namespace
}  // namespace lw
