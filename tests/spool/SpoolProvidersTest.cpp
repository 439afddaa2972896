/*
 * Checks what the spool takes from its surroundings: free space, the size of its own tree, and
 * random bytes. The size cache is tested by changing a real folder tree and comparing its answer
 * with a fresh walk, with the clock passed in so that file ages can be simulated. A fixture test
 * then commits parts beside a folder that cannot be read, and the remaining tests cover random
 * draws and the limit on repeated nonces.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolProviders.h"
#include "support/RecordingLogSink.h"
#include "support/SpoolStoreFixture.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

// Hands out the queued draws in order.
class ScriptedRandomness final : public SpoolRandomness {
 public:
  // Must hold at least as many draws as the code under test will request, because front() on an
  // empty deque is undefined behaviour.
  std::deque<std::vector<std::uint8_t>> draws;
  // The requested length is ignored and the queued draw is returned at its own size. That is what
  // lets a test deliver 11 bytes where a nonce needs 12.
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
  // None of the three nested folders has been created, so the answer has to describe the volume
  // that would hold them. The tolerance below is 64 MiB.
  const std::int64_t missing = capacity.availableCapacity(temp.path() / "a" / "b" / "Recordings");
  // The same volume; other writers may change the figure a little between the two calls.
  EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(existing), 64.0 * 1024 * 1024);
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next measurement starts.
void writeBytes(const std::filesystem::path& file, std::size_t count) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(count, 'x');
}

// Appending keeps the same file and directory entry, so the folder's modification time does not
// change. A cache that looked only at folder times would miss this growth.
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
    // The fixed zeros give six-digit names, 000000 to 000002, only while the part number has a
    // single digit.
    writeBytes(root / "rec-0001" / "microphone" / ("00000" + std::to_string(part) + ".part"), 1'000);
  }
  // The plaintext and the reservation both belong to sequence 3, the next one after the published
  // parts. The first real change in the test below then publishes 000003.part.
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
  // The steps build on each other and their order matters: the second recording is copied, then
  // has a folder replaced, then is removed. Each runs against sizes remembered from the step
  // before.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"nothing", [] {}},
      {"a part published", [&] { writeBytes(recording / "microphone" / "000003.part", 1'000); }},
      {"the manifest replaced by a longer one",
       [&] {
         // The new manifest is written beside the old one and renamed over it. The folder lists
         // the same names afterwards, yet the content has grown from 700 to 900 bytes, so
         // unchanged names do not mean unchanged sizes.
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
         // The name stays but turns from a folder into a file, so sizes remembered for the
         // folder's contents must no longer count.
         fs::remove_all(root / "rec-0002" / "microphone");
         writeBytes(root / "rec-0002" / "microphone", 5);
       }},
      {"a recording removed", [&] { fs::remove_all(root / "rec-0002"); }},
  };
  // Fills the cache before the first change. Without it the first step would be measured from
  // nothing and could not show a stale entry.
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
  // This clock runs one hour ahead, 3,600 seconds in nanoseconds, so files written a moment ago
  // already look old to the cache.
  SpoolSizeCache sizes([] { return fileClockNanoseconds() + 3'600'000'000'000; });
  const std::int64_t before = sizes.measure(root);
  EXPECT_EQ(before, measureAllocatedSize(root));
  appendBytes(root / "rec-0001" / "private" / "microphone-000003.pcm", 4'096);
  // The file grows from 10 to 4,106 bytes. The difference is 4,096 whether sizes are counted in
  // bytes or rounded up to blocks of 4,096 (4,096 to 8,192).
  EXPECT_EQ(sizes.measure(root), before + 4'096);
}

// Root reads every folder whatever its mode. While this lives the calling thread gives up that
// override, so a folder without its read and search bits is as closed to it as to the user.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
    // Works on a copy, since saved_ must keep the original sets for the destructor to restore.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // Capability sets are stored in 32-bit words, so the quotient selects the word and the
      // remainder the bit. Both capabilities, numbers 1 and 2, fall in word 0. Only the effective
      // bits are cleared; the permitted ones stay, which is what allows the thread to raise them
      // again later.
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    }
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
  }
  ~WithoutReadOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  // A process ID of 0 addresses the calling thread, so the object must be destroyed on the thread
  // that created it. Version 3 of the interface uses two data words, hence the arrays of two.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class UnreadableSpoolFolder : public test::SpoolStoreTest {};

// A folder in the spool the user cannot open (another program's, or one whose modes were changed
// by hand) is counted as unknown: every commit goes on, and the place is told once.
TEST_F(UnreadableSpoolFolder, DoesNotStopACommit) {
  namespace fs = std::filesystem;
  auto log = std::make_shared<test::RecordingLogSink>();
  struct Provider {
    const char* name;
    std::shared_ptr<SpoolCapacityProviding> capacity;
  };
  // Only the first provider is given the log here. Both run the same commits, so the behaviour is
  // checked with and without remembered sizes.
  const Provider providers[] = {
      {"remembering sizes", std::make_shared<FileSystemCapacity>(Logger(log, std::string(kSpoolLogCategory)))},
      {"walking every time", capacity}};
  int recording = 0;
  for (const Provider& provider : providers) {
    SCOPED_TRACE(provider.name);
    const std::string id = "rec-unreadable-" + std::to_string(++recording);
    const auto random = std::make_shared<SystemRandomness>();
    EncryptedSpool target(root(), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
                          provider.capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
    target.createRecording(openManifest(id));
    const fs::path closed = root() / ("closed-folder-" + std::to_string(recording));
    fs::create_directories(closed / "inside");
    test::writeFileBytes(closed / "inside" / "file", std::vector<std::uint8_t>(100, 1));
    // The mode is removed only after the inner folder and file exist, as they could not be created
    // in a closed folder without the override.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    {
      const WithoutReadOverride asTheUser;
      // Two commits are needed to show that the message is not repeated: the second meets the same
      // closed folder and must add no entry.
      for (std::int64_t sequence : {0, 1}) {
        const SpoolPrivatePartFile handle =
            target.reservePart(id, SpoolTrack::microphone, sequence, test::kPartCodec);
        test::writeFileBytes(handle.destination, std::vector<std::uint8_t>(2'000, 7));
        EXPECT_NO_THROW(target.commitPart(handle, sequence * 30'000, 30'000, test::partTiming(sequence)));
      }
    }
    // Reopens the folder so that the next round meets only its own closed folder, and so that an
    // ordinary user can delete the tree afterwards.
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  }
  // Compares the whole log, so a second message would fail the test as surely as a missing one.
  // The folder is named relative to the spool root.
  EXPECT_EQ(log->entries(),
            (std::vector<test::RecordingLogSink::Entry>{
                {LogLevel::notice, "spool",
                 "Spool space counts without what it cannot read: closed-folder-1"}}));
}

TEST(SpoolProviders, SystemRandomness) {
  SystemRandomness random;
  EXPECT_TRUE(random.randomBytes(0).empty());
  const auto a = random.randomBytes(32);
  const auto b = random.randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent draws of 32 bytes are equal with a chance of 1 in 2^256, so equality would
  // mean a generator that repeats itself.
  EXPECT_FALSE(a == b);
}

TEST(SpoolProviders, UniqueNonceDrawsUpToEightTimes) {
  const SpoolNonce used{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const SpoolNonce fresh{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

  ScriptedRandomness sevenRepeats;
  // Seven draws collide and the eighth is new, so the last permitted attempt must still succeed.
  sevenRepeats.draws.assign(7, bytesOf(used));
  sevenRepeats.draws.push_back(bytesOf(fresh));
  EXPECT_EQ(drawUniqueNonce(sevenRepeats, {used}), fresh);

  ScriptedRandomness eightRepeats;
  eightRepeats.draws.assign(8, bytesOf(used));
  // A fresh nonce waits in ninth place. Code that kept drawing past eight would return it and
  // reach the failure line instead of throwing.
  eightRepeats.draws.push_back(bytesOf(fresh));
  try {
    drawUniqueNonce(eightRepeats, {used});
    FAIL() << "eight collisions must be refused";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::duplicateNonce);
  }

  ScriptedRandomness shortDraw;
  // One byte short of the 12 a nonce holds. The set of used nonces is empty, so only the length
  // can cause the refusal.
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
