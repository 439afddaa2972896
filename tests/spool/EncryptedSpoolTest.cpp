/*
 * Exercises the base of the encrypted spool: making its private folders, opening a recording
 * through them, sharing a lock between spools, and choosing the default root. The fixture builds
 * spools over a temporary folder, with an in-memory keychain and one lock registry for the whole
 * test. Tests then loosen modes or plant symbolic links and expect the next call to refuse the
 * layout.
 */
#include "spool/EncryptedSpool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "spool/SpoolTestManifest.h"
#include "support/InMemoryKeychain.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

// Uses lstat so that a link would show its own mode and not its target's. The mask drops the file
// type bits; if lstat fails, the zeroed struct gives 0, which cannot pass for 0700.
mode_t basicModeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

// Gives no value when the operation succeeds. Exceptions other than SpoolError pass through and
// fail the test.
template <typename Operation>
std::optional<Code> basicErrorOf(Operation operation) {
  try {
    operation();
    return std::nullopt;
  } catch (const SpoolError& error) {
    return error.errorCase();
  }
}

// A spool with one read-modify-write operation of its own, run the way every spool operation is.
class GapWritingSpool : public EncryptedSpool {
 public:
  using EncryptedSpool::EncryptedSpool;

  void appendGap(std::string_view recordingID, std::uint64_t index) {
    // The guard is held until the method returns, so reading, changing and writing the manifest
    // form one step. Released any earlier, two writers could read the same manifest and one gap
    // would be lost.
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
    SpoolManifest manifest = readManifest(folder);
    // Copies an existing gap, so the manifest must already hold at least one.
    SpoolGap gap = manifest.gaps.front();
    // Both offsets describe the same moment: index 3 gives 100,003,000,000 ns and 100,003 ms.
    // Different indexes give different starts.
    gap.startOffsetNanoseconds = 100'000'000'000ULL + index * 1'000'000ULL;
    gap.startOffsetMilliseconds = static_cast<std::int64_t>(*gap.startOffsetNanoseconds / 1'000'000);
    manifest.gaps.push_back(gap);
    writeManifest(manifest, folder, fault());
  }
};

class EncryptedSpoolTest : public ::testing::Test {
 protected:
  // Spools made here share no keychain, but they do share the lock registry, which is what lets
  // two of them over one folder exclude each other.
  template <typename Spool = EncryptedSpool>
  Spool makeSpool(const fs::path& root) {
    auto random = std::make_shared<SystemRandomness>();
    auto keys = std::make_shared<SecretServiceRecordingKeyStore>(std::make_shared<test::InMemoryKeychain>(), random);
    return Spool(root, keys, random, std::make_shared<FileSystemCapacity>(),
                 std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks_);
  }
  // Nothing creates this path or its two parents beforehand, so making the root has to make them
  // too.
  fs::path root() const { return temp_.path() / "data" / "Lumenwarden Companion" / "Recordings"; }

  test::TempDirectory temp_;
  SpoolLockRegistry locks_;
};

TEST_F(EncryptedSpoolTest, CreatesTheRootAndItsMissingParentsPrivately) {
  // Under this umask a folder made with default permissions would be 0755, so finding 0700 shows
  // that the mode was asked for.
  const mode_t previous = ::umask(022);
  auto spool = makeSpool(root());
  spool.ensureRootDirectory();
  spool.ensureDirectory(root() / "rec-0001-abcdef" / "microphone");
  ::umask(previous);
  for (const fs::path& folder : {root().parent_path().parent_path(), root().parent_path(), root(),
                                 root() / "rec-0001-abcdef", root() / "rec-0001-abcdef" / "microphone"}) {
    EXPECT_EQ(basicModeOf(folder), 0700u) << folder;
  }
  spool.ensureRootDirectory();  // already there: nothing to do
  // A folder outside the root is refused even though its parent exists.
  EXPECT_EQ(basicErrorOf([&] { spool.ensureDirectory(temp_.path() / "elsewhere"); }), Code::unsafeLayout);

  ::chmod((root() / "rec-0001-abcdef" / "microphone").c_str(), 0755);
  // A folder that exists with a looser mode is reported as an error, not accepted.
  EXPECT_EQ(basicErrorOf([&] { spool.ensureDirectory(root() / "rec-0001-abcdef" / "microphone"); }),
            Code::unsafeLayout);
}

TEST_F(EncryptedSpoolTest, OpensARecordingOnlyThroughASafeLayout) {
  auto spool = makeSpool(root());
  spool.ensureDirectory(root() / "rec-0001-abcdef");
  // Written straight to disk, because these tests concern the way to the manifest and not how a
  // recording is created.
  writeManifest(test::testManifest(), root() / "rec-0001-abcdef");
  EXPECT_EQ(spool.loadManifest("rec-0001-abcdef"), test::testManifest());

  // The dot makes the id itself invalid. The next id is well formed but has no folder, so it fails
  // as a layout error.
  EXPECT_EQ(basicErrorOf([&] { spool.loadManifest("rec.0001"); }), Code::invalidIdentifier);
  EXPECT_EQ(basicErrorOf([&] { spool.loadManifest("rec-0002-abcdef"); }), Code::unsafeLayout);
  // The link leads to a valid private recording under the same root, so the refusal is due to the
  // link alone.
  fs::create_directory_symlink(root() / "rec-0001-abcdef", root() / "rec-link-abcdef");
  EXPECT_EQ(basicErrorOf([&] { spool.loadManifest("rec-link-abcdef"); }), Code::unsafeLayout);

  // A root that is a link to a private folder holding the same recording is still refused.
  auto linked = makeSpool(temp_.path() / "linked-root");
  fs::create_directory_symlink(root(), temp_.path() / "linked-root");
  EXPECT_EQ(basicErrorOf([&] { linked.loadManifest("rec-0001-abcdef"); }), Code::unsafeLayout);

  ::chmod(root().c_str(), 0755);
  EXPECT_EQ(basicErrorOf([&] { spool.loadManifest("rec-0001-abcdef"); }), Code::unsafeLayout);
  EXPECT_EQ(basicErrorOf([&] { spool.ensureRootDirectory(); }), Code::unsafeLayout);
}

TEST_F(EncryptedSpoolTest, SpoolsOverOneRootShareOneLock) {
  // The registry must see through "..", "." and a trailing slash; otherwise each spelling would
  // get its own lock and the writers below could overlap.
  EXPECT_EQ(locks_.lockFor(root()), locks_.lockFor(root() / ".." / "Recordings" / ""));
  EXPECT_NE(locks_.lockFor(root()), locks_.lockFor(root().parent_path() / "Other"));

  // Two spools over the same folder, spelled two ways, rewrite one manifest at the same time:
  // no rewrite is lost.
  auto first = makeSpool<GapWritingSpool>(root());
  auto second = makeSpool<GapWritingSpool>(root() / ".");
  first.ensureDirectory(root() / "rec-0001-abcdef");
  writeManifest(test::testManifest(), root() / "rec-0001-abcdef");
  // The threads use indexes 0 to 39 and 40 to 79. With the gap already in the test manifest, the
  // count must end at 1 + 80 = 81.
  constexpr std::uint64_t kWrites = 40;
  std::thread other([&] {
    for (std::uint64_t i = 0; i < kWrites; ++i) second.appendGap("rec-0001-abcdef", kWrites + i);
  });
  for (std::uint64_t i = 0; i < kWrites; ++i) first.appendGap("rec-0001-abcdef", i);
  other.join();
  EXPECT_EQ(first.loadManifest("rec-0001-abcdef").gaps.size(), 1 + 2 * kWrites);
}

TEST(EncryptedSpoolRoot, FollowsTheDataHome) {
  EXPECT_EQ(defaultSpoolRoot("/x/data", "/home/u"), fs::path("/x/data/Lumenwarden Companion/Recordings"));
  // A relative data home is ignored, as the XDG base directory rules require, and the home folder
  // is used as if none were set.
  EXPECT_EQ(defaultSpoolRoot("relative", "/home/u"),
            fs::path("/home/u/.local/share/Lumenwarden Companion/Recordings"));
  EXPECT_EQ(defaultSpoolRoot(nullptr, "/home/u"),
            fs::path("/home/u/.local/share/Lumenwarden Companion/Recordings"));
  EXPECT_EQ(defaultSpoolRoot("", nullptr), std::nullopt);
}

TEST_F(EncryptedSpoolTest, ADataFolderReachedThroughASymbolicLinkGetsAWorkingSpool) {
  test::TempDirectory temp;
  // The canonical path removes links in the temporary folder's own path, so the expected root
  // below can be compared exactly.
  const fs::path real = fs::canonical(temp.path()) / "disk" / "home";
  fs::create_directories(real / ".local/share");
  fs::create_symlink(real, temp.path() / "home");
  fs::create_symlink(real / ".local/share", temp.path() / "data");

  struct Case {
    std::string xdgDataHome;
    std::string home;
  };
  // The link is, in turn, the data home itself, the home folder, and a folder in the middle of the
  // data home's path.
  for (const Case& c : {Case{(temp.path() / "data").string(), ""},
                        Case{"", (temp.path() / "home").string()},
                        Case{(temp.path() / "home/.local/share").string(), ""}}) {
    SCOPED_TRACE(c.xdgDataHome + c.home);
    const auto root = defaultSpoolRoot(c.xdgDataHome.c_str(), c.home.c_str());
    ASSERT_TRUE(root.has_value());
    // Links are resolved while the root is chosen. The spool itself refuses a linked parent, as
    // the last check shows.
    EXPECT_EQ(*root, real / ".local/share/Lumenwarden Companion/Recordings");
    auto spool = makeSpool(*root);
    EXPECT_EQ(basicErrorOf([&] { spool.ensureDirectory(*root / "rec-0001-abcdef"); }), std::nullopt);
    EXPECT_TRUE(fs::is_directory(*root / "rec-0001-abcdef"));
  }
  // The same folder named through the link is what the spool refuses.
  auto linked = makeSpool(temp.path() / "data" / "Elsewhere");
  EXPECT_EQ(basicErrorOf([&] { linked.ensureRootDirectory(); }), Code::unsafeLayout);
}

}  // namespace
}  // namespace lw
