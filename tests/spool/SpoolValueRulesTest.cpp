#include "spool/SpoolValueRules.h"

#include <gtest/gtest.h>

#include <string>

namespace lw {
namespace {

TEST(SpoolValueRules, Identifiers) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"abcdefgh", true},
      {std::string(128, 'a'), true},
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},  // a lower-case UUID
      {"AbC_dEf-9", true},
      {"", false},
      {"abcdefg", false},
      {std::string(129, 'a'), false},
      {"abcd.efgh", false},
      {"abcd efgh", false},
      {"abcd/efgh", false},
      {"abcd\xC3\xA9" "fgh", false},  // "é"
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSpoolIdentifier(c.text), c.valid) << c.text;
}

TEST(SpoolValueRules, Timestamps) {
  EXPECT_TRUE(isSpoolTimestamp("2026-03-01T09:15:00Z"));
  EXPECT_TRUE(isSpoolTimestamp("2026-03-01T09:15:00.250Z"));
  EXPECT_FALSE(isSpoolTimestamp("2026-03-01T09:15:00+00:00"));
  EXPECT_FALSE(isSpoolTimestamp("2026-03-01T09:15:00z"));
  EXPECT_FALSE(isSpoolTimestamp("2026-03-01 09:15:00Z"));
  EXPECT_FALSE(isSpoolTimestamp("2026-02-30T09:15:00Z"));
  EXPECT_FALSE(isSpoolTimestamp(""));
}

TEST(SpoolValueRules, CodecTokensAndDigests) {
  EXPECT_TRUE(isCodecToken("m4a"));
  EXPECT_TRUE(isCodecToken("aac-lc"));
  EXPECT_TRUE(isCodecToken("a.b_c+d-e"));
  EXPECT_TRUE(isCodecToken(std::string(32, 'x')));
  EXPECT_FALSE(isCodecToken(""));
  EXPECT_FALSE(isCodecToken(std::string(33, 'x')));
  EXPECT_FALSE(isCodecToken("aac lc"));

  const std::string digest(64, 'a');
  EXPECT_TRUE(isSpoolDigestHex(digest));
  EXPECT_TRUE(isSpoolDigestHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isSpoolDigestHex("A" + std::string(63, 'a')));
  EXPECT_FALSE(isSpoolDigestHex(std::string(63, 'a')));
  EXPECT_FALSE(isSpoolDigestHex(std::string(65, 'a')));
  EXPECT_FALSE(isSpoolDigestHex(std::string(64, 'g')));
}

TEST(SpoolValueRules, Nonces) {
  const auto nonce = decodeNonceBase64("AAECAwQFBgcICQoL");
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ((*nonce)[0], 0);
  EXPECT_EQ((*nonce)[11], 11);
  EXPECT_EQ(encodeNonceBase64(*nonce), "AAECAwQFBgcICQoL");
  EXPECT_TRUE(decodeNonceBase64("+/+/+/+/+/+/+/+/").has_value());

  for (const char* refused : {
           "AAECAwQFBgcICQoLDA0ODw==",  // 24 characters carrying 16 bytes
           "AAECAwQFBgcICQ==",          // padding
           "AAECAwQFBgcI-QoL",          // URL-safe alphabet
           "AAECAwQFBgcI_QoL",          //
           "AAECAwQFBgcICQo",           // 15 characters
           "AAECAwQFBgcICQoLA",         // 17 characters
           "AAECAwQF BgcICQo",          // white space
       }) {
    EXPECT_FALSE(decodeNonceBase64(refused).has_value()) << refused;
  }
}

TEST(SpoolValueRules, CiphertextSizes) {
  EXPECT_EQ(expectedCiphertextByteSize(0, 2), 16);
  EXPECT_EQ(expectedCiphertextByteSize(1, 2), 17);
  EXPECT_EQ(expectedCiphertextByteSize(65'536, 2), 65'552);
  EXPECT_EQ(expectedCiphertextByteSize(65'537, 2), 65'537 + 32);
  EXPECT_EQ(expectedCiphertextByteSize(8'388'608, 2), 8'388'608 + 128 * 16);
  EXPECT_EQ(expectedCiphertextByteSize(8'388'608, 1), 8'388'624);
  EXPECT_EQ(expectedCiphertextByteSize(8'388'609, 2), std::nullopt);
  EXPECT_EQ(expectedCiphertextByteSize(-1, 2), std::nullopt);
  EXPECT_EQ(expectedCiphertextByteSize(10, 3), std::nullopt);
}

TEST(SpoolValueRules, SequencesKeepEveryDigit) {
  EXPECT_EQ(formatSpoolSequence(7), "000007");
  EXPECT_EQ(formatSpoolSequence(999'999), "999999");
  EXPECT_EQ(formatSpoolSequence(1'234'567), "1234567");
}

}  // namespace
}  // namespace lw
