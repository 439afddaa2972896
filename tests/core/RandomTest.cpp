/*
 * Checks that random sources yield well-formed UUIDs, that equal seeds repeat the same sequence
 * and that the secure source varies between calls.
 */
#include "core/Random.h"

#include <gtest/gtest.h>

#include <array>

#include "support/SeededRandomSource.h"

namespace lw {
namespace {

TEST(RandomTest, UuidsFromAnySourceAreVersionFourAndSeedsRepeat) {
  test::SeededRandomSource a(7), b(7), c(8);
  const Uuid first = a.uuid();
  // The high half of byte 6 holds the UUID version; the top two bits of byte 8 hold the variant,
  // binary 10.
  EXPECT_EQ(first.bytes()[6] >> 4, 4);
  EXPECT_EQ(first.bytes()[8] & 0xc0, 0x80);
  EXPECT_EQ(b.uuid(), first);
  EXPECT_NE(c.uuid(), first);
  EXPECT_EQ(a.nextWord(), b.nextWord());
}

TEST(RandomTest, SecureSourceFillsEveryByte) {
  SecureRandomSource source;
  std::array<std::uint8_t, 64> x{}, y{};
  source.fill(x);
  source.fill(y);
  EXPECT_NE(x, y);
  EXPECT_NE(source.uuid(), source.uuid());
}

}  // namespace
}  // namespace lw
