#include <gtest/gtest.h>

#include <deque>

#include "spool/SpoolError.h"
#include "spool/SpoolProviders.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

// Hands out the queued draws in order.
class ScriptedRandomness final : public SpoolRandomness {
 public:
  std::deque<std::vector<std::uint8_t>> draws;
  crypto::SecureBytes randomBytes(std::size_t) override {
    crypto::SecureBytes bytes(std::span<const std::uint8_t>(draws.front()));
    draws.pop_front();
    return bytes;
  }
};

std::vector<std::uint8_t> bytesOf(const SpoolNonce& nonce) { return {nonce.begin(), nonce.end()}; }

TEST(SpoolProviders, CapacityOfARootThatDoesNotExistYet) {
  test::TempDirectory temp;
  const FileSystemCapacity capacity;
  const std::int64_t existing = capacity.availableCapacity(temp.path());
  EXPECT_GT(existing, 0);
  const std::int64_t missing = capacity.availableCapacity(temp.path() / "a" / "b" / "Recordings");
  // The same volume; other writers may change the figure a little between the two calls.
  EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(existing), 64.0 * 1024 * 1024);
}

TEST(SpoolProviders, SystemRandomness) {
  SystemRandomness random;
  EXPECT_TRUE(random.randomBytes(0).empty());
  const auto a = random.randomBytes(32);
  const auto b = random.randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_FALSE(a == b);
}

TEST(SpoolProviders, UniqueNonceDrawsUpToEightTimes) {
  const SpoolNonce used{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const SpoolNonce fresh{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

  ScriptedRandomness sevenRepeats;
  sevenRepeats.draws.assign(7, bytesOf(used));
  sevenRepeats.draws.push_back(bytesOf(fresh));
  EXPECT_EQ(drawUniqueNonce(sevenRepeats, {used}), fresh);

  ScriptedRandomness eightRepeats;
  eightRepeats.draws.assign(8, bytesOf(used));
  eightRepeats.draws.push_back(bytesOf(fresh));
  try {
    drawUniqueNonce(eightRepeats, {used});
    FAIL() << "eight collisions must be refused";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::duplicateNonce);
  }

  ScriptedRandomness shortDraw;
  shortDraw.draws.push_back(std::vector<std::uint8_t>(11, 0));
  try {
    drawUniqueNonce(shortDraw, {});
    FAIL() << "an 11-byte draw is no nonce";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::invalidNonce);
  }
}

}  // namespace
}  // namespace lw
