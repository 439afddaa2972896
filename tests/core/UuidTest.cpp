/*
 * Checks that random UUIDs carry the version and variant bits, and that parsing accepts either
 * letter case but no other deviation from the 36-character form.
 */
#include "core/Uuid.h"

#include <gtest/gtest.h>

#include "support/SeededRandomSource.h"

namespace lw {
namespace {

TEST(UuidTest, RandomIsVersionFourAndRoundTripsInBothCases) {
  test::SeededRandomSource random(7);
  Uuid uuid = random.uuid();
  // The version is the upper half of byte 6. The variant is the top two bits of byte 8, binary 10,
  // so that byte lies between 80 and bf.
  EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
  EXPECT_EQ(uuid.bytes()[8] & 0xc0, 0x80);
  EXPECT_EQ(Uuid::parse(uuid.lowercaseString()), uuid);
  EXPECT_EQ(Uuid::parse(uuid.uppercaseString()), uuid);
  EXPECT_NE(random.uuid(), uuid);
}

TEST(UuidTest, ParseRefusesMalformedText) {
  const char* cases[] = {
      "",
      "123e4567-e89b-12d3-a456-42661417400",    // too short
      "123e4567-e89b-12d3-a456-4266141740000",  // too long
      "123e4567xe89b-12d3-a456-426614174000",   // separator
      "123e4567-e89b-12d3-a456-42661417400g",   // not hex
      "{23e4567-e89b-12d3-a456-426614174000",
  };
  // The brace replaces a digit, so that text has the right length and fails on the character
  // alone.
  for (const char* text : cases) EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  auto parsed = Uuid::parse("123E4567-e89b-12d3-A456-426614174000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->lowercaseString(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(parsed->uppercaseString(), "123E4567-E89B-12D3-A456-426614174000");
}

}  // namespace
}  // namespace lw
