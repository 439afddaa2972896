#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"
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

void writeBytes(const std::filesystem::path& file, std::size_t count) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(count, 'x');
}

void appendBytes(const std::filesystem::path& file, std::size_t count) {
  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(count, 'x');
}

// A spool's tree: a recording with its manifest, parts, a plaintext being written and a record.
std::filesystem::path spoolTree(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  const fs::path root = base / "Recordings";
  fs::create_directories(root / "rec-0001" / "microphone");
  fs::create_directories(root / "rec-0001" / "private");
  fs::create_directories(root / "rec-0001" / "transactions");
  writeBytes(root / "rec-0001" / "manifest.json", 700);
  for (int part = 0; part < 3; ++part) {
    writeBytes(root / "rec-0001" / "microphone" / ("00000" + std::to_string(part) + ".part"), 1'000);
  }
  writeBytes(root / "rec-0001" / "private" / "microphone-000003.pcm", 10);
  writeBytes(root / "rec-0001" / "transactions" / ".p11-reservation-microphone-000003.json", 50);
  return root;
}

// Each change comes right after a measurement, as commits follow each other; whatever it is, the
// remembered size must be what a walk over every file finds.
TEST(SpoolSizeCache, FollowsEveryChangeBelowTheRoot) {
  namespace fs = std::filesystem;
  test::TempDirectory temp;
  const fs::path root = spoolTree(temp.path());
  const fs::path recording = root / "rec-0001";
  SpoolSizeCache sizes(fileClockNanoseconds);
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"nothing", [] {}},
      {"a part published", [&] { writeBytes(recording / "microphone" / "000003.part", 1'000); }},
      {"the manifest replaced by a longer one",
       [&] {
         writeBytes(recording / ".p11-manifest.tmp", 900);
         fs::rename(recording / ".p11-manifest.tmp", recording / "manifest.json");
       }},
      {"the plaintext written on in place", [&] { appendBytes(recording / "private" / "microphone-000003.pcm", 4'096); }},
      {"a record removed", [&] { fs::remove(recording / "transactions" / ".p11-reservation-microphone-000003.json"); }},
      {"a foreign file dropped deep inside",
       [&] { writeBytes(recording / "microphone" / "notes.txt", 333); }},
      {"a second recording copied in", [&] { fs::copy(recording, root / "rec-0002", fs::copy_options::recursive); }},
      {"a part removed by another program", [&] { fs::remove(recording / "microphone" / "000000.part"); }},
      {"a part folder replaced by a file",
       [&] {
         fs::remove_all(root / "rec-0002" / "microphone");
         writeBytes(root / "rec-0002" / "microphone", 5);
       }},
      {"a recording removed", [&] { fs::remove_all(root / "rec-0002"); }},
  };
  EXPECT_EQ(sizes.measure(root), measureAllocatedSize(root));
  for (const auto& step : changes) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(sizes.measure(root), measureAllocatedSize(root));
  }
}

// Long after the last change every listing is trusted, and still the plaintext that capture
// writes in place is measured as it grows.
TEST(SpoolSizeCache, APlaintextGrowingInPlaceIsMeasuredWhenNothingElseChanged) {
  namespace fs = std::filesystem;
  test::TempDirectory temp;
  const fs::path root = spoolTree(temp.path());
  SpoolSizeCache sizes([] { return fileClockNanoseconds() + 3'600'000'000'000; });
  const std::int64_t before = sizes.measure(root);
  EXPECT_EQ(before, measureAllocatedSize(root));
  appendBytes(root / "rec-0001" / "private" / "microphone-000003.pcm", 4'096);
  EXPECT_EQ(sizes.measure(root), before + 4'096);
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
