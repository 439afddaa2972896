// Operations killed with SIGKILL at every station they pass, then the launch recovery run: what is
// on disk is the state before or the state after, nothing recorded is lost and nothing is left
// that a later launch or a retry cannot finish.

#include <functional>
#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolProtectedWork.h"
#include "spool/SpoolTestManifest.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Sidecar = RecordingRetentionSidecar;

// Stations 1 to 199 are tried. An operation that is still being killed after that counts as never
// ending, so the bound turns an endless loop into a test failure.
constexpr int kMaximumStations = 200;

// Two sidecars of the same recording differ only in their total part count. The tests use 3 for
// the old record and 4 for the new one, so a plain comparison tells which of them is on disk.
Sidecar sidecarOf(std::string_view id, std::int64_t totalParts) {
  return Sidecar::validated(std::string(id), std::nullopt,
                            {Sidecar::Transfer::State::localOnly, 0, totalParts, std::nullopt}, {},
                            {});
}

// The request key is the same 24 characters in each entry, so entries of one recording differ only
// in the operation name, and operationNames is enough to tell them apart.
RecordingDurableOperationState ledgerEntry(std::string_view id, std::string operation) {
  return RecordingDurableOperationState::validated(
      {std::string(id), std::move(operation), std::string(24, 'k')}, std::nullopt, std::nullopt);
}

// An absent ledger gives an empty list. No outcome the ledger test accepts is empty, so a ledger
// lost to a kill fails there as a mismatch instead of dereferencing an empty optional.
std::vector<std::string> operationNames(const std::optional<RecordingDurableOperationLedger>& ledger) {
  std::vector<std::string> names;
  if (!ledger) return names;
  for (const auto& entry : ledger->entries()) names.push_back(entry.identity().operation);
  return names;
}

// Runs an operation again and again, each time killed one station later, and puts the launch
// recovery between the kill and the check. A test supplies the three steps of a Case and gets back
// the station at which the operation first ran to its end.
class SpoolKill : public ClosedRecordingTest {
 protected:
  // The operation must work through the spool it is handed, because that is the one killedAt
  // controls. Preparing and checking use the fixture's own spool, which outlives the kill.
  struct Case {
    std::function<void(const std::string& id)> prepare;
    std::function<void(EncryptedSpool& spool, const std::string& id)> operation;
    // Checks the recording after the launch recovery; `killed` is false for the run left whole.
    std::function<void(const std::string& id, bool killed)> check;
  };

  // Runs the case once per station, each on a recording of its own, until the operation ends
  // before its station. Returns how many stations were passed.
  int killAtEveryStation(const std::string& prefix, const Case& c) {
    // An operation that passes five stations is killed in runs 1 to 5 and left whole in run 6, so
    // 6 is returned. The whole run is checked too before the loop ends.
    for (int station = 1; station < kMaximumStations; ++station) {
      SCOPED_TRACE(prefix + " killed at station " + std::to_string(station));
      // Station 1 on prefix "close" gives "close-1001". Starting from 1000 keeps the number at
      // four digits for every station.
      const std::string id = prefix + "-" + std::to_string(1'000 + station);
      c.prepare(id);
      const bool killed = killedAt(station, [&](EncryptedSpool& killable) { c.operation(killable, id); });
      // Recovery also follows the run that was not killed, so it must leave a finished operation
      // as it is.
      EXPECT_NO_THROW(runSpoolRecoveryPass(*spool, kNow));
      // A failed ASSERT inside the check returns only from that callback. The loop still goes on
      // to empty the spool and try the next station.
      c.check(id, killed);
      // This comes before the return so that the whole run is cleared away as well. The sidecar
      // test starts a second series in the same fixture and must not meet recordings from the
      // first.
      emptySpool();
      if (!killed) return station;
    }
    ADD_FAILURE() << prefix << " never ended";
    return kMaximumStations;
  }

  // Part n must hold the 2,000-byte pattern made from seed n + 1, so for three parts the seeds are
  // 1, 2 and 3. A lost, swapped or repeated part therefore shows as different bytes and not just
  // as a wrong count. Only the microphone track is read.
  void expectPartsIntact(const std::string& id, std::int64_t count) {
    const SpoolManifest manifest = spool->loadManifest(id);
    ASSERT_EQ(manifest.parts.size(), static_cast<std::size_t>(count));
    for (std::int64_t sequence = 0; sequence < count; ++sequence) {
      EXPECT_EQ(streamed(SpoolTrack::microphone, sequence, id),
                patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
    }
  }
};

// 90 seconds of recording make three parts, which must be readable after any kill. Whether the
// recording is open or closed at that point is left open, so the check ignores its flag.
TEST_F(SpoolKill, ClosingKilledAnywhereLeavesTheRecordingOpenOrClosedWithEveryPart) {
  const int stations = killAtEveryStation(
      "close", {[&](const std::string& id) { recordOpen(id, 90 * kSecond); },
                [](EncryptedSpool& killable, const std::string& id) {
                  killable.closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                                         "2026-03-01T10:00:00Z", {}, {});
                },
                [&](const std::string& id, bool) {
                  // The parts are compared before the second close as well as after it, so a part
                  // lost by the kill is not mistaken for one lost by the retry.
                  expectPartsIntact(id, 3);
                  // Closing again finishes whatever the kill left.
                  spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                                       "2026-03-01T10:00:00Z", {}, {});
                  EXPECT_TRUE(spool->isManifestClosed(id));
                  EXPECT_FALSE(fs::exists(folder(id) / spool_layout::kInProgressMarker));
                  expectPartsIntact(id, 3);
                }});
  // More than two means that at least stations 1 and 2 really killed the operation. Without this
  // the test could pass with the operation never interrupted.
  EXPECT_GT(stations, 2);
}

// Here the killed operation is itself a recovery scan, so the test covers a launch that dies while
// repairing an earlier interruption and the next launch that repeats the work.
TEST_F(SpoolKill, ARollForwardKilledAnywhereIsFinishedByTheNextLaunch) {
  const int stations = killAtEveryStation(
      "roll",
      {[&](const std::string& id) {
         // 60 seconds make parts 0 and 1. The commit stopped below adds part 2, the one the scan
         // has to bring into the manifest.
         recordOpen(id, 60 * kSecond);
         // A commit stopped once its sealed part is published (the third folder flush, after the
         // reservation's and the transaction's), before the manifest lists it.
         auto stopped = spoolWith(std::make_shared<FailAtStation>(SpoolWriteStep::folderSynced, 3));
         const auto handle = stopped->reservePart(id, SpoolTrack::microphone, 2, kPartCodec);
         // Seed 3 is sequence 2 plus 1, the rule expectPartsIntact checks by, so the part rolled
         // forward later is compared like the recorded ones.
         writeFileBytes(handle.destination, patternBytes(2'000, 3));
         EXPECT_EQ(spoolErrorOf([&] {
                     stopped->commitPart(handle, 60'000, 30'000, partTiming(2));
                   }),
                   SpoolError::Case::faultInjected);
         // The manifest must still list two parts here. If it already listed the third, there
         // would be nothing to roll forward and the kills would test nothing.
         ASSERT_EQ(spool->loadManifest(id).parts.size(), 2u);
       },
       [](EncryptedSpool& killable, const std::string&) { killable.scanForRecovery(); },
       [&](const std::string& id, bool) {
         // Three parts are required in every run: the unfinished commit must be completed, not
         // thrown away, wherever the scan was killed.
         expectPartsIntact(id, 3);
         EXPECT_TRUE(fs::is_empty(folder(id) / spool_layout::kPrivateFolder));
         EXPECT_TRUE(fs::is_empty(folder(id) / spool_layout::kTransactionsFolder));
       }});
  EXPECT_GT(stations, 2);
}

TEST_F(SpoolKill, ASidecarOrLedgerWriteKilledAnywhereKeepsTheOldOrTheNewRecord) {
  const int sidecarStations = killAtEveryStation(
      "sidecar",
      {[&](const std::string& id) {
         recordClosed(id, 90 * kSecond);
         spool->saveRetentionSidecar(sidecarOf(id, 3), id);
       },
       [](EncryptedSpool& killable, const std::string& id) {
         killable.saveRetentionSidecar(sidecarOf(id, 4), id);
       },
       [&](const std::string& id, bool killed) {
         const auto stored = spool->loadRetentionSidecar(id);
         ASSERT_TRUE(stored.has_value());
         // Only a run that was not killed has to show the new record. After a kill either record
         // is accepted, but never a missing or mixed one.
         if (!killed) {
           EXPECT_EQ(*stored, sidecarOf(id, 4));
         }
         EXPECT_TRUE(*stored == sidecarOf(id, 3) || *stored == sidecarOf(id, 4));
         spool->saveRetentionSidecar(sidecarOf(id, 4), id);  // a retry succeeds
         EXPECT_EQ(spool->loadRetentionSidecar(id), sidecarOf(id, 4));
       }});
  EXPECT_GT(sidecarStations, 2);

  const int ledgerStations = killAtEveryStation(
      "ledger",
      {[&](const std::string& id) {
         recordClosed(id, 90 * kSecond);
         spool->upsertOperationLedgerEntry(ledgerEntry(id, "create"), id);
       },
       [](EncryptedSpool& killable, const std::string& id) {
         // These are two separate writes, so a kill between them leaves both entries. The new
         // entry goes in before the old one is removed, which is why no accepted outcome is
         // without an entry.
         killable.upsertOperationLedgerEntry(ledgerEntry(id, "finalize"), id);
         killable.removeOperationLedgerEntry("create", id);
       },
       [&](const std::string& id, bool killed) {
         const auto names = operationNames(spool->loadOperationLedger(id));
         using Names = std::vector<std::string>;
         if (!killed) {
           EXPECT_EQ(names, Names{"finalize"});
         }
         // The three lists are the states before the first write, between the two and after the
         // second, with entries in the order they were added.
         EXPECT_TRUE(names == Names{"create"} || names == (Names{"create", "finalize"}) ||
                     names == Names{"finalize"})
             << testing::PrintToString(names);
       }});
  EXPECT_GT(ledgerStations, 2);
}

// The record goes through its whole life in one operation: begun, advanced to late-created, then
// removed. Nothing is prepared, so a kill may also fall before any record exists.
TEST_F(SpoolKill, AnAssociatedCreateRecordKilledAnywhereIsWholeOrAbsent) {
  const std::string key = "create-key-0123456789abcdef";
  const int stations = killAtEveryStation(
      "assoc", {[](const std::string&) {},
                [&](EncryptedSpool& killable, const std::string& id) {
                  SpoolManifest created = testManifest();
                  created.clientRecordingID = id;
                  created.serverRecordingID = "server-" + id;
                  killable.beginAssociatedCreate(id, key);
                  killable.advanceAssociatedCreate(created, key,
                                                   AssociatedCreateRecovery::State::lateCreated);
                  killable.removeLateCreatedAssociatedCreate(id, key);
                },
                [&](const std::string& id, bool killed) {
                  // Whatever is there reads whole, so the next launch can ask about it.
                  EXPECT_NO_THROW(spool->hasUnresolvedAssociatedCreate());
                  EXPECT_NO_THROW(spool->lateAssociatedCreateRecoveries());
                  const bool present = fs::exists(root() / spool_layout::associatedCreateName(id));
                  if (!killed) {
           EXPECT_FALSE(present);
         }
                  // A record left by a kill is deleted by hand, so the next station does not start
                  // with a recovery that belongs to this one.
                  if (present) fs::remove(root() / spool_layout::associatedCreateName(id));
                }});
  EXPECT_GT(stations, 2);
}

// A closed recording of 20 seconds counts as short. The recovery pass completes the discard even
// after the earliest kill, so all runs must end in the same state and the flag is not needed.
TEST_F(SpoolKill, AShortRecordingDiscardKilledAnywhereIsFinishedByTheNextLaunch) {
  const int stations = killAtEveryStation(
      "short", {[&](const std::string& id) { recordClosed(id, 20 * kSecond); },
                [](EncryptedSpool& killable, const std::string& id) {
                  killable.discardIfShortRecording(id, kNow);
                },
                [&](const std::string& id, bool) {
                  // The folder and the key must both be gone while a marker marked complete
                  // remains, so a discard that stopped halfway cannot pass.
                  EXPECT_FALSE(fs::exists(folder(id)));
                  EXPECT_FALSE(keys->has(id));
                  const auto left = marker(id);
                  ASSERT_TRUE(left.has_value());
                  EXPECT_TRUE(left->complete);
                }});
  EXPECT_GT(stations, 2);
}

}  // namespace
}  // namespace lw::test
