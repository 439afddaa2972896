// The spool works only in folders the user owns, below ancestors no one else may change, and it
// reaches every file from the root it proved: a folder swapped for a link after it was checked is
// never written through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

constexpr uid_t kOtherUser = 4242;

// Runs `action` once, the nth time a write reaches `step`.
class ActAtStep final : public SpoolFaultInjecting {
 public:
  ActAtStep(SpoolWriteStep step, int occurrence, std::function<void()> action)
      : step_(step), remaining_(occurrence), action_(std::move(action)) {}
  void reached(SpoolWriteStep step) override {
    if (step == step_ && --remaining_ == 0) action_();
  }

 private:
  SpoolWriteStep step_;
  int remaining_;
  std::function<void()> action_;
};

// Every path below `folder`, links listed and not followed.
std::set<fs::path> treeOf(const fs::path& folder) {
  std::set<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().lexically_relative(folder));
  }
  return paths;
}

class SpoolRootOwnership : public SpoolStoreTest {
 protected:
  void SetUp() override {
    // Ownership is what is tested: only root can hand a folder to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to give a folder away";
    spool->createRecording(openManifest());
  }
  std::optional<Code> reserveError() {
    return spoolErrorOf([&] {
      spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
    });
  }
};

TEST_F(SpoolRootOwnership, EveryFolderOfTheSpoolBelongsToTheUser) {
  const fs::path folders[] = {root(), folder()};
  for (const fs::path& owned : folders) {
    SCOPED_TRACE(owned);
    ASSERT_EQ(::chown(owned.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(spoolErrorOf([&] { spool->loadManifest(kRecordingID); }), Code::unsafeLayout);
    EXPECT_EQ(reserveError(), Code::unsafeLayout);
    ASSERT_EQ(::chown(owned.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(spool->loadManifest(kRecordingID), openManifest());
  }
  ASSERT_EQ(::chown(root().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(spoolErrorOf([&] { spool->ensureRootDirectory(); }), Code::unsafeLayout);
  // The launch scan reports the root as untrusted instead of reading anything below it.
  const auto items = spool->scanForRecovery();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].recordingID, std::nullopt);
  EXPECT_EQ(items[0].reason, RecoveryReason::unsafeLayout);

  // A track folder given away is refused where it is checked, before a part goes into it.
  ASSERT_EQ(::chown(root().c_str(), ::geteuid(), ::getegid()), 0);
  spool->ensureDirectory(folder() / "microphone");
  ASSERT_EQ(::chown((folder() / "microphone").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(spoolErrorOf([&] { spool->ensureDirectory(folder() / "microphone"); }),
            Code::unsafeLayout);
}

TEST_F(SpoolRootOwnership, AnAncestorOthersMayWriteIsRefusedUnlessSticky) {
  const fs::path ancestor = root().parent_path();
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool accepted;
  };
  const Row rows[] = {
      {"private", 0700, 0, true},
      {"readable by all", 0755, 0, true},
      {"writable by all", 0777, 0, false},
      {"writable by the group", 0770, 0, false},
      // Like /tmp: others may add entries but not move the user's folder away.
      {"sticky and writable by all", 01777, 0, true},
      {"owned by another user", 0755, kOtherUser, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chown(ancestor.c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(::chmod(ancestor.c_str(), row.mode), 0);
    const auto error = spoolErrorOf([&] { spool->loadManifest(kRecordingID); });
    EXPECT_EQ(error, row.accepted ? std::nullopt : std::optional(Code::unsafeLayout));
  }
}

// The recording folder is replaced by a link to another user's folder in the middle of a
// reservation, after every check of it: nothing more is written there.
TEST_F(SpoolRootOwnership, AFolderSwappedForALinkAfterItsCheckIsNeverWrittenThrough) {
  const fs::path foreign = temp.path() / "another-users-folder";
  std::set<fs::path> foreignBefore;
  auto swap = [&] {
    fs::rename(folder(), foreign);
    fs::create_directory_symlink(foreign, folder());
    foreignBefore = treeOf(foreign);
  };
  for (const SpoolWriteStep step : {SpoolWriteStep::temporaryCreated, SpoolWriteStep::renamed}) {
    SCOPED_TRACE(static_cast<int>(step));
    spool = makeSpool(std::make_shared<ActAtStep>(step, 1, swap));
    EXPECT_EQ(reserveError(), Code::unsafeLayout);
    EXPECT_EQ(treeOf(foreign), foreignBefore);
    // Put things back as they were for the next row.
    fs::remove(folder());
    fs::remove_all(foreign / "transactions");
    fs::remove_all(foreign / "private");
    fs::rename(foreign, folder());
  }
}

// The reservation hands out its plaintext already open: an encoder writing through it reaches the
// reserved file even when the path has been redirected since.
TEST_F(SpoolRootOwnership, TheReservedPlaintextIsHandedOutOpen) {
  const SpoolPrivatePartFile handle =
      spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  ASSERT_TRUE(handle.destinationFile && handle.destinationFile->valid());
  EXPECT_EQ(::fcntl(handle.destinationFile->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  const std::vector<std::uint8_t> bytes(4000, 9);
  writeAll(handle.destinationFile->get(), bytes);
  spool->commitPart(handle, 0, 30'000, partTiming(0));
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), bytes);
}

}  // namespace
}  // namespace lw::test
