/*
 * Builds a spool directory in a known state, scans it for recovery and compares the complete list
 * of reported items with the expected one. scanRows() holds the cases, pairing a name with a build
 * step and the expected items, and gtest runs them as separate tests on a fresh fixture. A build
 * step gets the fixture by reference and mixes two ways of making state: calls on the spool
 * itself, and files written straight to disk for states that are damaged or foreign. Rows that
 * write by hand into an otherwise empty spool create the root first. After the comparison the scan
 * runs again and must give the same answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>

#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Sidecar = RecordingRetentionSidecar;
using ScanState = RecoveryState;
using Reason = RecoveryReason;

// Default recording for the helpers below. Root-level records are named after it, so a row can put
// a different ID inside such a file and test the mismatch.
const std::string kID(kRecordingID);
const std::string kServerID = "srv_00000001";
// 63 + 1 = 64 characters, each a lowercase hex digit.
const std::string kDigest = std::string(63, 'b') + "7";

// Passes the text's bytes without a terminating null, so "" gives an empty file. Meant for files
// that do not exist yet; rows that replace a stored file use writeFileBytes instead.
void scanWriteRecord(const fs::path& file, const std::string& text) {
  writeNewFile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), file);
}

// A sidecar of a finalized recording whose backup is retained, set for removal, or removed.
Sidecar finalizedSidecar(const std::string& id, Sidecar::Retention::State retention) {
  using RS = Sidecar::Retention::State;
  Sidecar::Retention r;
  // The timestamps below run in order: finalized at 10:00:00, proof at 10:00:01, tombstone at
  // 10:00:02, removed at 10:00:03. Keep that order when changing one of them.
  r.state = retention;
  r.finalizedAt = "2024-05-01T10:00:00Z";
  r.retainUntil = "2024-05-15T10:00:00Z";
  // Applies to both cleanupPending and removed. The proof repeats the server ID and digest that
  // are passed to validated() below, so the two places must change together.
  if (retention != RS::retained) {
    r.cleanupTombstone = Sidecar::CleanupTombstone{
        Sidecar::CleanupTombstone::Reason::automaticAfterConfirmation, "2024-05-01T10:00:02Z",
        Sidecar::AutomaticCleanupProof{kServerID, kDigest, "2024-05-01T10:00:01Z", "available",
                                       "no-cache", "no-store"},
        std::nullopt, std::nullopt};
    r.receipt = Sidecar::Retention::Receipt{"dev_00000001", "dep_00000001",
                                            "2024-05-01T09:00:00Z", 3600};
  }
  if (retention == RS::removed) r.removedAt = "2024-05-01T10:00:03Z";
  // A pending cleanup still counts as backup retained here; the transfer state moves on to
  // backupRemoved together with removedAt.
  const auto transfer = retention == RS::removed ? Sidecar::Transfer::State::backupRemoved
                                                 : Sidecar::Transfer::State::finalizedBackupRetained;
  return Sidecar::validated(id, kServerID, {transfer, 2, 2, std::nullopt},
                            {Sidecar::Finalization::State::confirmed, kDigest}, r);
}

// The name decides the outcome in the rows that use this: beside a removed receipt, "reprocess" is
// accepted and "finalize" gets the folder rejected.
RecordingDurableOperationState operation(const std::string& id, std::string name) {
  return RecordingDurableOperationState::validated({id, std::move(name), std::string(24, 'k')},
                                                   std::nullopt, std::nullopt);
}

// Covers items that list no parts and have a false last flag. Rows that expect parts or a true
// flag spell out the whole RecoveryItem. Pass nullopt when the scan should not attribute the entry
// to a recording.
RecoveryItem entryItem(std::optional<std::string> id, ScanState state, Reason reason) {
  return RecoveryItem{std::move(id), state, reason, {}, false};
}

// Carries no ID even where the file name contains kID: an entry turned down at root level is not
// used as a source for one.
const RecoveryItem kUntrusted = entryItem(std::nullopt, ScanState::rejected, Reason::unsafeLayout);

// One fixture per kind of root entry the scan tells apart.
class RecoveryScanRow : public SpoolStoreTest {
 public:
  using SpoolStoreTest::folder;
  using SpoolStoreTest::root;
  using SpoolStoreTest::spool;

  // Lets the spool create the root, which gives it permissions the scan accepts; the EmptyRoot row
  // depends on that. Writing a record by hand needs this call first unless a recording was
  // created.
  void ensureRoot() { spool->ensureRootDirectory(); }

  // An open recording with one part on each track.
  void openRecording(const std::string& id = kID) {
    // Both parts get sequence 0 on their own track, which is what twoParts() describes. Change the
    // two together.
    spool->createRecording(openManifest(id));
    storePart(SpoolTrack::microphone, 0, patternBytes(70'000, 1), id);
    storePart(SpoolTrack::system, 0, patternBytes(1'000, 2), id);
  }
  // Runs the two steps back to back. Rows that need something left over in between call
  // openRecording() and close() themselves.
  void closedRecording(const std::string& id = kID) {
    openRecording(id);
    close(id);
  }
  void close(const std::string& id = kID) {
    spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T09:16:01Z",
                         {}, {});
  }
  // Sequence 1 follows the stored part 0. The handle is dropped without a commit, so the
  // reservation stays behind on disk.
  void reservePart() { spool->reservePart(kID, SpoolTrack::microphone, 1, kPartCodec); }
  void interruptCommit() {
    // A second spool whose commit throws once the transaction is written; the fixture's own spool,
    // which does the scan later, has no such hook.
    auto failing = makeSpool(std::make_shared<FailAtStation>(SpoolCommitStep::transactionWritten));
    const auto handle = failing->reservePart(kID, SpoolTrack::microphone, 1, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(5'000, 3));
    // Swallows the expected error so that the row can go on, and fails the test if the commit gets
    // through after all.
    EXPECT_THROW(failing->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
  }
  void deleteKey() {
    // Works on the fixture's keychain through a separate key store, leaving the recording's files
    // as they were.
    SecretServiceRecordingKeyStore(keychain, std::make_shared<SystemRandomness>()).deleteKey(kID);
  }
  void saveSidecar(Sidecar::Retention::State state) {
    // Uses kID both inside the sidecar and as the target, so a sidecar naming another recording
    // has to be written by hand.
    spool->saveRetentionSidecar(finalizedSidecar(kID, state), kID);
  }
  void associatedCreate(AssociatedCreateRecovery::State state) {
    std::optional<SpoolManifest> manifest;
    // A request that was not answered yet has no manifest to carry. The serverCreated and
    // lateCreated records get the same manifest, with server recording and association filled in,
    // and so differ in their state alone.
    if (state != AssociatedCreateRecovery::State::requested) {
      manifest = openManifest(kID);
      manifest->serverRecordingID = "server-rec-0001";
      manifest->association = SpoolAssociation{"claim-0001", "meeting-0001"};
      manifest->associationWasPresent = true;
    }
    scanWriteRecord(root() / spool_layout::associatedCreateName(kID),
                encodeAssociatedCreateRecovery({kID, std::string(24, 'i'), state, manifest}));
  }
  void failedDeletionMarker(bool complete) {
    // The complete flag separates the two rows using this: false is reported as pending cleanup,
    // true gives no item.
    scanWriteRecord(
        root() / spool_layout::failedDeletionMarkerName(kID),
        encodeFailedDeletionMarker(
            {kID, "2026-03-01T10:00:00Z", "short_recording_length_policy", false, true, complete}));
  }
  void tombstone(const std::string& recordingID, const std::string& state) {
    // The file is named after kID whatever recordingID says. With "rec-0002-abcdef" and "pending"
    // the text becomes {"recording_id":"rec-0002-abcdef","state":"pending"}. Nothing is escaped,
    // so arguments must not contain quotes or backslashes.
    scanWriteRecord(root() / spool_layout::finalizationTombstoneName(kID),
                R"({"recording_id":")" + recordingID + R"(","state":")" + state + R"("})");
  }
};

// Items are compared with their parts in order, so microphone stays before system. The parts count
// as closed even while their recording is still open, as the InProgress row shows.
std::vector<RecoveryPartSummary> twoParts() {
  return {{SpoolTrack::microphone, 0, SpoolPartStatus::closed},
          {SpoolTrack::system, 0, SpoolPartStatus::closed}};
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores. The expected items are compared in order and in full, so an unexpected extra
// item fails the row too.
struct ScanRow {
  std::string name;
  std::function<void(RecoveryScanRow&)> build;
  std::vector<RecoveryItem> expected;
};

using AC = AssociatedCreateRecovery::State;
using RS = Sidecar::Retention::State;

std::vector<ScanRow> scanRows() {
  return {
      {"MissingRoot", [](RecoveryScanRow&) {}, {}},
      {"EmptyRoot", [](RecoveryScanRow& t) { t.ensureRoot(); }, {}},
      {"RootNotPrivate",
       [](RecoveryScanRow& t) {
         // The recording inside is healthy, yet the result is a single item without an ID: with
         // such permissions on the root, its contents are not reported.
         t.closedRecording();
         fs::permissions(t.root(),
                         fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec,
                         fs::perm_options::add);
       },
       {kUntrusted}},
      {"InvalidFailedDeletionMarker",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         // The two literals join into one JSON object. It is written as text because the helper
         // would go through encodeFailedDeletionMarker.
         scanWriteRecord(
             t.root() / spool_layout::failedDeletionMarkerName(kID),
             R"({"clientRecordingID":"rec-0001-abcdef","confirmedAt":"2026",)"
             R"("evidenceID":"evidence-1","serverDeletionConfirmed":false,"complete":false})");
       },
       {kUntrusted}},
      // The recording's folder gives no item of its own while the marker reports it.
      {"PendingFailedDeletion",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         t.failedDeletionMarker(false);
       },
       {entryItem(kID, ScanState::pendingCleanup, Reason::pendingFinalizationCleanup)}},
      {"CompleteFailedDeletion",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.failedDeletionMarker(true);
       },
       {}},
      {"UnreadableAssociatedCreate",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.associatedCreate(AC::serverCreated);
         // The same record as in AssociatedCreateServerCreated below; the added group-read bit
         // alone turns a recoverable item into one without an ID.
         fs::permissions(t.root() / spool_layout::associatedCreateName(kID), fs::perms::group_read,
                         fs::perm_options::add);
       },
       {kUntrusted}},
      {"AssociatedCreateRequested",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.associatedCreate(AC::requested);
       },
       {entryItem(kID, ScanState::protected_, Reason::associatedCreateUnresolved)}},
      {"AssociatedCreateServerCreated",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.associatedCreate(AC::serverCreated);
       },
       {entryItem(kID, ScanState::recoverablePartial, Reason::associatedCreateServerCreated)}},
      {"AssociatedCreateLateCreated",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         // Same manifest as the row above, but a late creation is protected, not recoverable.
         t.associatedCreate(AC::lateCreated);
       },
       {entryItem(kID, ScanState::protected_, Reason::associatedLateCreateCancellationPending)}},
      {"TombstoneOfAnotherRecording",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         // File name and content disagree about the recording, so the item names neither.
         t.tombstone("rec-0002-abcdef", "pending");
       },
       {kUntrusted}},
      {"PendingTombstone",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.tombstone(kID, "pending");
       },
       {entryItem(kID, ScanState::pendingCleanup, Reason::pendingFinalizationCleanup)}},
      {"CompleteTombstone",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         t.tombstone(kID, "complete");
       },
       {}},
      {"StrayEntries",
       [](RecoveryScanRow& t) {
         // Six entries, six items: two plain directories, a temporary create record, a file and a
         // directory under unexpected names, and a symlink. The items are identical, so the order
         // in which the directory is read does not matter.
         t.ensureRoot();
         fs::create_directory(t.root() / "manifest.json");
         fs::create_directory(t.root() / "short");
         scanWriteRecord(t.root() / spool_layout::associatedCreateTemporaryName(kID), "{}");
         scanWriteRecord(t.root() / "rec-file-0001", "");
         fs::create_directory(t.root() / ".p04-create-bad.id.json");
         // The target is a real directory, so following the link would hide that the entry is not
         // one itself.
         fs::create_directory_symlink(t.root() / "short", t.root() / "rec-link-0001");
       },
       std::vector<RecoveryItem>(6, kUntrusted)},
      {"CleanupPending",
       [](RecoveryScanRow& t) {
         // The manifest and parts are intact; the sidecar takes precedence, and the item lists no
         // parts.
         t.closedRecording();
         t.saveSidecar(RS::cleanupPending);
       },
       {entryItem(kID, ScanState::pendingCleanup, Reason::pendingFinalizationCleanup)}},
      {"RemovedReceipt",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         // Made by hand so that the folder holds no manifest, as after a removal.
         fs::create_directory(t.folder());
         // Without an option this replaces the mode, giving 0700 whatever the umask was.
         fs::permissions(t.folder(), fs::perms::owner_all);
         t.saveSidecar(RS::removed);
         t.spool->upsertOperationLedgerEntry(operation(kID, "reprocess"), kID);
       },
       {entryItem(kID, ScanState::removedReceipt, Reason::healthy)}},
      {"RemovedReceiptBesideItsManifest",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         // Removed and still having a manifest contradict each other, so the folder is rejected.
         t.saveSidecar(RS::removed);
       },
       {entryItem(kID, ScanState::rejected, Reason::unsafeLayout)}},
      {"RemovedReceiptWithAnOperationOtherThanReprocess",
       [](RecoveryScanRow& t) {
         t.ensureRoot();
         fs::create_directory(t.folder());
         fs::permissions(t.folder(), fs::perms::owner_all);
         t.saveSidecar(RS::removed);
         // The steps match RemovedReceipt up to here; just the operation's name differs.
         t.spool->upsertOperationLedgerEntry(operation(kID, "finalize"), kID);
       },
       {entryItem(kID, ScanState::rejected, Reason::unsafeLayout)}},
      {"ClosedHealthy",
       [](RecoveryScanRow& t) { t.closedRecording(); },
       {{kID, ScanState::protected_, Reason::healthy, twoParts(), false}}},
      {"ClosedHealthyWhileRetained",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         // A retained backup changes nothing: the expected item equals that of ClosedHealthy.
         t.saveSidecar(RS::retained);
       },
       {{kID, ScanState::protected_, Reason::healthy, twoParts(), false}}},
      {"InProgress",
       [](RecoveryScanRow& t) { t.openRecording(); },
       {{kID, ScanState::recoverablePartial, Reason::healthy, twoParts(), true}}},
      {"StaleTransaction",
       [](RecoveryScanRow& t) {
         // Left by a part under way when the recording was closed.
         t.openRecording();
         // The interrupted part 1 does not appear in the expected item, which still lists the two
         // committed parts.
         t.interruptCommit();
         t.close();
       },
       {{kID, ScanState::recoverablePartial, Reason::staleTransaction, twoParts(), false}}},
      {"ReservationLeft",
       [](RecoveryScanRow& t) {
         // Left by a part under way when the recording was closed.
         t.openRecording();
         // A reservation without a transaction has its own reason, distinct from StaleTransaction.
         t.reservePart();
         t.close();
       },
       {{kID, ScanState::recoverablePartial, Reason::stalePrivateSource, twoParts(), false}}},
      {"CorruptManifest",
       [](RecoveryScanRow& t) {
         t.openRecording();
         // Replaces the manifest with one byte, the start of a JSON object that never ends.
         writeFileBytes(t.folder() / "manifest.json", {'{'});
       },
       {{kID, ScanState::rejected, Reason::corruptManifest, {}, true}}},
      {"SidecarOfAnotherRecording",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         const std::string text = finalizedSidecar("rec-0002-abcdef", RS::retained).toJson().dump();
         // Well-formed in itself but for another recording. The scan reports this as
         // corruptManifest although the manifest is intact.
         scanWriteRecord(t.folder() / "retention-state.json", text);
       },
       {entryItem(kID, ScanState::rejected, Reason::corruptManifest)}},
      {"CorruptPart",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         const fs::path part = t.folder() / "microphone" / "000000.part";
         auto bytes = readFileBytes(part);
         // Flipping the lowest bit changes the byte whatever its value and keeps the file's
         // length, so a size check alone would miss it.
         bytes[bytes.size() / 2] ^= 0x01;
         writeFileBytes(part, bytes);
       },
       {entryItem(kID, ScanState::rejected, Reason::corruptPart)}},
      {"MissingKey",
       [](RecoveryScanRow& t) {
         t.openRecording();
         // The files stay intact, so the result is unrecoverable, not rejected.
         t.deleteKey();
       },
       {{kID, ScanState::unrecoverableLocalState, Reason::missingKey, {}, true}}},
      {"MalformedTransaction",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         scanWriteRecord(t.folder() / "transactions" / "notes.json", "{}");
       },
       {entryItem(kID, ScanState::rejected, Reason::malformedTransaction)}},
      {"MissingOrReorderedPart",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         SpoolManifest manifest = t.spool->loadManifest(kID);
         // The sequence was 0, so this track now starts at 1 with no 0 before it. The manifest is
         // encoded again properly, which keeps the row from ending as corruptManifest.
         manifest.parts[0].sequence = 1;
         const std::string text = encodeManifest(manifest);
         writeFileBytes(t.folder() / "manifest.json", {text.begin(), text.end()});
       },
       {entryItem(kID, ScanState::rejected, Reason::missingOrReorderedPart)}},
      {"StrayFileInARecording",
       [](RecoveryScanRow& t) {
         t.closedRecording();
         scanWriteRecord(t.folder() / "notes.txt", "");
       },
       {entryItem(kID, ScanState::rejected, Reason::unsafeLayout)}},
  };
}

// Adds the parameter to the fixture. The build steps take the base class, which lets ScanRow be
// defined before this one.
class RecoveryScanRows : public RecoveryScanRow, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(RecoveryScanRows, ClassifiesItsFixture) {
  GetParam().build(*this);
  const std::vector<RecoveryItem> items = spool->scanForRecovery();
  EXPECT_EQ(items, GetParam().expected);
  // Nothing to roll forward: a second look sees the same.
  EXPECT_EQ(spool->scanForRecovery(), items);
}

// Turns row names into test names such as Spool/RecoveryScanRows.ClassifiesItsFixture/EmptyRoot.
INSTANTIATE_TEST_SUITE_P(Spool, RecoveryScanRows, ::testing::ValuesIn(scanRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lw::test
