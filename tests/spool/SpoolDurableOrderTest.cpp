// A process killed with SIGKILL keeps the page cache, so kill tests cannot see a missing flush.
// Here every spool operation's syncs, renames, creations and removals are recorded in order and
// held to what survives a power loss: a file is synced before it is renamed into place, and every
// name an operation publishes, creates or removes is followed by a sync of its folder (only
// temporaries, which no one reads, may go unsynced).

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolTestManifest.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

class Recorder final : public SpoolDurabilityRecording {
 public:
  void record(const SpoolDurableEvent& event) override { events.push_back(event); }
  std::vector<SpoolDurableEvent> events;
};

bool isTemporaryName(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".tmp") || spool_layout::isTransactionsTemporaryName(name) ||
         name.find("-tmp-") != std::string::npos;
}

// What in `events` breaks the durable order, one line each.
std::vector<std::string> breaches(const std::vector<SpoolDurableEvent>& events) {
  using Step = SpoolDurableStep;
  std::vector<std::string> found;
  auto laterIndex = [&](std::size_t from, auto matches) {
    for (std::size_t j = from + 1; j < events.size(); ++j) {
      if (matches(events[j])) return j;
    }
    return events.size();
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const SpoolDurableEvent& event = events[i];
    const fs::path folder = event.path.parent_path();
    if (event.step == Step::renamed) {
      bool synced = false;
      for (std::size_t j = 0; j < i; ++j) {
        synced = synced || (events[j].step == Step::fileSynced && events[j].path == event.source);
      }
      if (!synced) found.push_back("renamed unsynced " + event.source.filename().string());
    }
    if (event.step != Step::renamed && event.step != Step::created && event.step != Step::unlinked) {
      continue;
    }
    if (isTemporaryName(event.path)) continue;
    // A name that goes again within the operation needs no flush of its own.
    const std::size_t gone = laterIndex(i, [&](const SpoolDurableEvent& e) {
      return (e.step == Step::unlinked && e.path == event.path) ||
             (e.step == Step::renamed && e.source == event.path);
    });
    if (event.step == Step::created && gone < events.size()) continue;
    // Nor does an entry of a folder removed later on: that removal is held to its own flush.
    const std::size_t folderGone = laterIndex(i, [&](const SpoolDurableEvent& e) {
      return e.step == Step::unlinked && e.path == folder;
    });
    if (folderGone < events.size()) continue;
    const std::size_t flushed = laterIndex(i, [&](const SpoolDurableEvent& e) {
      return e.step == Step::folderSynced && e.path == folder;
    });
    if (flushed == events.size()) {
      const char* what = event.step == Step::renamed   ? "renamed"
                         : event.step == Step::created ? "created"
                                                       : "removed";
      found.push_back(std::string(what) + " " + event.path.filename().string() +
                      " without a flush of its folder");
    }
  }
  return found;
}

class SpoolDurableOrder : public ClosedRecordingTest {
 protected:
  void SetUp() override { previous_ = setSpoolDurabilityRecorder(&recorder_); }
  void TearDown() override { setSpoolDurabilityRecorder(previous_); }

  // Runs one operation and keeps what it did out of order.
  void check(const std::string& label, const std::function<void()>& operation) {
    recorder_.events.clear();
    operation();
    for (const std::string& breach : breaches(recorder_.events)) {
      found_.push_back(label + ": " + breach);
    }
    EXPECT_FALSE(recorder_.events.empty()) << label << " recorded nothing";
  }

  Recorder recorder_;
  SpoolDurabilityRecording* previous_ = nullptr;
  std::vector<std::string> found_;
};

TEST_F(SpoolDurableOrder, EveryOperationFlushesWhatItPublishes) {
  const std::string id = "rec-0001-abcdef";
  check("create", [&] { spool->createAdHocRecording(manifestOf(id, RecordingKind::adHoc), false); });
  check("create associated", [&] {
    spool->createAssociatedRecording(manifestOf("rec-asso-0001", RecordingKind::associated), false);
  });
  SpoolPrivatePartFile handle;
  check("reserve", [&] { handle = spool->reservePart(id, SpoolTrack::microphone, 0, kPartCodec); });
  writeFileBytes(handle.destination, patternBytes(100'000, 3));
  check("commit", [&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); });
  check("close", [&] {
    spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z",
                         {}, {});
  });
  check("server id", [&] { spool->setServerRecordingID(id, "server-0001-abcdef"); });
  const auto sidecar = RecordingRetentionSidecar::validated(
      id, std::nullopt, {RecordingRetentionSidecar::Transfer::State::localOnly, 0, 1, std::nullopt},
      {}, {});
  check("sidecar created", [&] { spool->saveRetentionSidecar(sidecar, id); });
  check("sidecar replaced", [&] { spool->saveRetentionSidecar(sidecar, id); });
  const auto entry = RecordingDurableOperationState::validated(
      {id, "finalize", std::string(24, 'k')}, std::nullopt, std::nullopt);
  check("ledger created", [&] { spool->upsertOperationLedgerEntry(entry, id); });
  check("ledger entry removed", [&] { spool->removeOperationLedgerEntry("finalize", id); });

  SpoolManifest created = testManifest();
  created.clientRecordingID = "rec-0003-abcdef";
  created.serverRecordingID = "server-0003";
  const std::string createKey = "create-key-0123456789abcdef";
  check("associated create begun", [&] { spool->beginAssociatedCreate("rec-0003-abcdef", createKey); });
  check("associated create advanced", [&] {
    spool->advanceAssociatedCreate(created, createKey, AssociatedCreateRecovery::State::serverCreated);
  });
  check("associated create removed", [&] {
    spool->removeServerCreatedAssociatedCreate("rec-0003-abcdef", createKey);
  });

  recordClosed("rec-gone-0001", 90 * kSecond);
  check("deletion begun", [&] {
    spool->beginFailedRecordingDeletion("rec-gone-0001", kNow, "confirmation-0001");
  });
  check("deletion completed", [&] { spool->completeFailedRecordingDeletion("rec-gone-0001"); });

  recordClosed("rec-short-0001", 20 * kSecond);
  check("short recording discarded", [&] { spool->discardIfShortRecording("rec-short-0001", kNow); });

  retainedBackup("rec-kept-0001");
  const WallDate prepared = kNow + std::chrono::seconds(2);
  check("backup cleanup prepared", [&] {
    spool->prepareExplicitDeletion("rec-kept-0001", kNow + std::chrono::seconds(1),
                                   "confirmation-0001", prepared);
  });
  check("backup removed", [&] { spool->removeRetainedBackup("rec-kept-0001", prepared); });

  // A commit stopped after its sealed part was published (the third folder flush, after the
  // reservation's and the transaction's) is rolled forward by the launch scan.
  spool->createAdHocRecording(manifestOf("rec-roll-0001", RecordingKind::adHoc), false);
  {
    auto stopped = spoolWith(std::make_shared<FailAtStation>(SpoolWriteStep::folderSynced, 3));
    const auto part = stopped->reservePart("rec-roll-0001", SpoolTrack::system, 0, kPartCodec);
    writeFileBytes(part.destination, patternBytes(2'000, 5));
    EXPECT_EQ(spoolErrorOf([&] { stopped->commitPart(part, 0, 30'000, partTiming(0)); }),
              SpoolError::Case::faultInjected);
  }
  check("roll-forward", [&] { spool->scanForRecovery(); });

  EXPECT_EQ(found_, std::vector<std::string>{});
}

// A part committed while the recording's key is pending stays as plaintext; capture is told it is
// committed, so its audio and the name that holds it are flushed before its record goes down.
TEST_F(SpoolDurableOrder, APartWaitingForItsKeyIsFlushedBeforeItsRecord) {
  const std::string id = "rec-waiting-0001";
  keys->answering = false;
  spool->createAdHocRecording(manifestOf(id, RecordingKind::adHoc), false);
  ASSERT_TRUE(fs::exists(folder(id) / spool_layout::kKeyPendingMarker));
  const SpoolPrivatePartFile handle = spool->reservePart(id, SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(handle.destination, patternBytes(3'000, 7));
  check("commit awaiting the key", [&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); });
  EXPECT_TRUE(spool->loadManifest(id).parts.empty());

  const auto at = [&](SpoolDurableStep step, const fs::path& path) {
    const auto found = std::find_if(recorder_.events.begin(), recorder_.events.end(),
                                    [&](const SpoolDurableEvent& event) { return event.step == step && event.path == path; });
    return found - recorder_.events.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(recorder_.events.size());
  const auto plaintextSynced = at(SpoolDurableStep::fileSynced, handle.destination);
  const auto folderSynced = at(SpoolDurableStep::folderSynced, handle.destination.parent_path());
  const auto recorded = at(SpoolDurableStep::renamed, folder(id) / spool_layout::kTransactionsFolder /
                                                          spool_layout::transactionFileName(SpoolTrack::microphone, 0));
  ASSERT_LT(recorded, end);
  EXPECT_LT(plaintextSynced, recorded);
  EXPECT_LT(folderSynced, recorded);
  EXPECT_EQ(found_, std::vector<std::string>{});
  keys->answering = true;
}

}  // namespace
}  // namespace lw::test
