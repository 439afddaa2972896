#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>

#include "core/Text.h"
#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Counts every station a write or a commit passes and stops the process with SIGKILL at one.
class KillAtStation final : public SpoolFaultInjecting {
 public:
  explicit KillAtStation(int station) : remaining_(station) {}
  void reached(SpoolWriteStep) override { pass(); }
  void reachedCommitStep(SpoolCommitStep) override { pass(); }
  void pass() {
    if (--remaining_ == 0) ::raise(SIGKILL);
  }

 private:
  int remaining_;
};

// Every entry below the folder with its mode and, for files, a digest of the content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string description = std::to_string(status.st_mode);
    if (entry.is_regular_file()) {
      description += " " + text::hexString(crypto::sha256(readFileBytes(entry.path())));
    }
    entries[fs::relative(entry.path(), folder).string()] = description;
  }
  return entries;
}

bool holdsName(const fs::path& folder, std::string_view prefix) {
  if (!fs::exists(folder)) return false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class SpoolCrash : public SpoolStoreTest {};

TEST_F(SpoolCrash, APartKilledAtAnyStationIsRolledForwardOrReportedAndNoCommittedPartIsLost) {
  const Bytes committed = patternBytes(1'000, 1);
  const Bytes interrupted = patternBytes(100'000, 2);  // two chunks: a seal can stop halfway
  int rolledForward = 0;
  int leftForLater = 0;
  for (int station = 1;; ++station) {
    SCOPED_TRACE("station " + std::to_string(station));
    const std::string id = "crash-" + std::to_string(1000 + station);
    spool->createRecording(openManifest(id));
    storePart(SpoolTrack::microphone, 0, committed, id);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto killer = std::make_shared<KillAtStation>(station);
      const auto writer = makeSpool(killer);
      try {
        const auto handle = writer->reservePart(id, SpoolTrack::microphone, 1, kPartCodec);
        writeFileBytes(handle.destination, interrupted);
        killer->pass();  // the encoder is done, the commit has not begun
        writer->commitPart(handle, 30'000, 30'000, partTiming(1));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    const fs::path recording = folder(id);
    const bool sealed = fs::exists(recording / "microphone" / "000001.part");
    const std::vector<RecoveryItem> items = spool->scanForRecovery();
    ASSERT_EQ(items.size(), 1u);
    const RecoveryItem& item = items[0];
    EXPECT_EQ(item.recordingID, id);
    EXPECT_EQ(item.state, RecoveryState::recoverablePartial);
    EXPECT_TRUE(item.hasInProgressMarker);

    // A sealed part is listed and reads back whole; an earlier stop lists nothing new.
    std::vector<RecoveryPartSummary> parts{{SpoolTrack::microphone, 0, SpoolPartStatus::closed}};
    if (sealed) parts.push_back({SpoolTrack::microphone, 1, SpoolPartStatus::closed});
    EXPECT_EQ(item.parts, parts);
    EXPECT_EQ(streamed(SpoolTrack::microphone, 0, id), committed);
    if (sealed) {
      EXPECT_EQ(streamed(SpoolTrack::microphone, 1, id), interrupted);
    }

    // Only records that were published remain, and the reason names the oldest of them.
    const fs::path transactions = recording / "transactions";
    EXPECT_FALSE(holdsName(transactions, ".p11-reservation-tmp-"));
    EXPECT_FALSE(holdsName(transactions, ".p11-txn-tmp-"));
    // A reservation stays beside its transaction until the sealed file is published: only one
    // without a transaction is a part whose commit never began.
    const bool committing = holdsName(transactions, ".p11-txn-");
    const bool reserved = !committing && holdsName(transactions, ".p11-reservation-");
    EXPECT_EQ(item.reason, reserved     ? RecoveryReason::stalePrivateSource
                           : committing ? RecoveryReason::staleTransaction
                                        : RecoveryReason::healthy);
    if (sealed) {
      EXPECT_FALSE(reserved || committing);
      EXPECT_TRUE(fs::is_empty(recording / "private"));
    }
    (sealed ? rolledForward : leftForLater) += 1;

    // The scan has repaired all it can: looking again changes nothing.
    const auto before = snapshot(recording);
    EXPECT_EQ(spool->scanForRecovery(), items);
    EXPECT_EQ(snapshot(recording), before);

    fs::remove_all(recording);
    if (finished) break;
  }
  EXPECT_GT(rolledForward, 1);
  EXPECT_GT(leftForLater, 1);
}

}  // namespace
}  // namespace lw::test
