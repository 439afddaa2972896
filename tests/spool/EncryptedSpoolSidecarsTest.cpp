/*
 * Checks how a spool store keeps two small JSON files beside a recording: the retention sidecar
 * and the ledger of durable operations. Values go in through the save, upsert and remove calls and
 * come back through the load calls. Where a test needs content that saving would refuse, it writes
 * the file directly, so loading is judged apart from saving. The recording has to exist first,
 * because these calls open its folder before they touch a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "records/RecordingUploadError.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using Sidecar = RecordingRetentionSidecar;

constexpr std::string_view kOtherID = "rec-0002-abcdef";

// Equal arguments give equal sidecars, so tests build the expected value afresh. Changing
// totalParts is enough to tell a replacement from the first save.
Sidecar localSidecar(std::string_view id, std::int64_t totalParts = 4) {
  return Sidecar::validated(std::string(id), std::nullopt,
                            {Sidecar::Transfer::State::localOnly, 0, totalParts, std::nullopt}, {},
                            {});
}

// The key is 24 copies of keyFill. Two states of the same recording and operation therefore differ
// if their fills differ, which shows whether an entry was replaced.
RecordingDurableOperationState sidecarsOperation(std::string_view id, std::string operationName,
                                         char keyFill = 'k') {
  return RecordingDurableOperationState::validated(
      {std::string(id), std::move(operationName), std::string(24, keyFill)}, std::nullopt,
      std::nullopt);
}

// Keeps the ledger's own order, since the upsert test depends on where an entry lands.
std::vector<std::string> operationNames(const RecordingDurableOperationLedger& ledger) {
  std::vector<std::string> names;
  for (const auto& entry : ledger.entries()) names.push_back(entry.identity().operation);
  return names;
}

std::string sidecarsReadText(const fs::path& file) {
  const auto bytes = readFileBytes(file);
  return {bytes.begin(), bytes.end()};
}

void sidecarsWriteText(const fs::path& file, const std::string& text) {
  writeFileBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
  // Gives the file the 0600 mode that a saved sidecar has, whatever the umask, so a load is judged
  // on the content alone.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

class EncryptedSpoolSidecars : public SpoolStoreTest {
 protected:
  void SetUp() override { spool->createRecording(openManifest()); }

  fs::path retentionFile() const { return folder() / "retention-state.json"; }
  fs::path ledgerFile() const { return folder() / "transfer-operation.json"; }
};

TEST_F(EncryptedSpoolSidecars, TheRetentionSidecarRoundTripsAndIsReplaced) {
  // A sidecar that was never saved reads as no value, not as an error.
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), std::nullopt);
  spool->saveRetentionSidecar(localSidecar(kRecordingID), kRecordingID);
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), localSidecar(kRecordingID));
  EXPECT_EQ(fs::status(retentionFile()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  spool->saveRetentionSidecar(localSidecar(kRecordingID, 7), kRecordingID);
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), localSidecar(kRecordingID, 7));
  // Saving goes through this temporary name, which must be gone once the new sidecar is in place.
  EXPECT_FALSE(fs::exists(folder() / ".p12-retention-state.tmp"));
}

TEST_F(EncryptedSpoolSidecars, ASidecarOfAnotherRecordingIsRefusedAndNothingIsWritten) {
  // The id inside the sidecar is compared with the recording it is saved for, and a mismatch
  // leaves neither the file nor its temporary behind.
  EXPECT_EQ(
      spoolErrorOf([&] { spool->saveRetentionSidecar(localSidecar(kOtherID), kRecordingID); }),
      Code::invalidManifest);
  EXPECT_FALSE(fs::exists(retentionFile()));
  EXPECT_FALSE(fs::exists(folder() / ".p12-retention-state.tmp"));
  // Read back, a stored sidecar is returned as it is: whoever reads it compares the id.
  sidecarsWriteText(retentionFile(), localSidecar(kOtherID).toJson().dump());
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), localSidecar(kOtherID));
}

TEST_F(EncryptedSpoolSidecars, LeftoverTemporariesAreRemovedUnlessTheyAreNotPlainFiles) {
  // Stands for a save that was cut short: a plain leftover file must not block the next save or
  // leak into its result.
  sidecarsWriteText(folder() / ".p12-retention-state.tmp", "half");
  spool->saveRetentionSidecar(localSidecar(kRecordingID), kRecordingID);
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), localSidecar(kRecordingID));

  // A link under the temporary name could send the write elsewhere. The save fails, the link's
  // target keeps its text, and the earlier sidecar with 4 parts, not 5, still loads.
  sidecarsWriteText(temp.path() / "elsewhere", "keep");
  fs::create_symlink(temp.path() / "elsewhere", folder() / ".p12-retention-state.tmp");
  EXPECT_EQ(spoolErrorOf(
                [&] { spool->saveRetentionSidecar(localSidecar(kRecordingID, 5), kRecordingID); }),
            Code::unsafeLayout);
  EXPECT_EQ(sidecarsReadText(temp.path() / "elsewhere"), "keep");
  EXPECT_EQ(spool->loadRetentionSidecar(kRecordingID), localSidecar(kRecordingID));
}

TEST_F(EncryptedSpoolSidecars, EachOperationOpensTheRecordingFirst) {
  // The entry carries the same bad id as the call, so the error comes from the identifier check
  // and not from an entry of another recording.
  const auto ledger = RecordingDurableOperationLedger::validated({sidecarsOperation("bad id", "create")});
  EXPECT_EQ(spoolErrorOf([&] { spool->loadRetentionSidecar("bad id"); }), Code::invalidIdentifier);
  EXPECT_EQ(spoolErrorOf([&] { spool->saveOperationLedger(ledger, "bad id"); }),
            Code::invalidIdentifier);
  // A well-formed id without a folder is a layout error, unlike a recording that merely has no
  // ledger yet.
  EXPECT_EQ(spoolErrorOf([&] { spool->loadOperationLedger(kOtherID); }), Code::unsafeLayout);
  // Group access on the root is enough to refuse a recording that is otherwise in order.
  fs::permissions(root(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(spoolErrorOf([&] { spool->loadOperationLedger(kRecordingID); }), Code::unsafeLayout);
}

TEST_F(EncryptedSpoolSidecars, UndecodableFilesPassTheirErrorsOn) {
  sidecarsWriteText(retentionFile(), "{not json");
  EXPECT_THROW(spool->loadRetentionSidecar(kRecordingID), json::JsonError);
  // Valid JSON that lacks the sidecar's fields must fail too; which exception it throws is left
  // open.
  sidecarsWriteText(retentionFile(), R"({"format_version":1})");
  EXPECT_ANY_THROW(spool->loadRetentionSidecar(kRecordingID));
  // One byte more than 64 KiB. Spaces alone are not JSON either, so partTooLarge shows that the
  // size is judged before parsing.
  sidecarsWriteText(retentionFile(), std::string(65'537, ' '));
  EXPECT_EQ(spoolErrorOf([&] { spool->loadRetentionSidecar(kRecordingID); }), Code::partTooLarge);
  sidecarsWriteText(ledgerFile(), "[]");
  EXPECT_THROW(spool->loadOperationLedger(kRecordingID), json::JsonError);
}

TEST_F(EncryptedSpoolSidecars, TheLedgerRoundTripsAndItsOlderFormReadsAsOneEntry) {
  EXPECT_EQ(spool->loadOperationLedger(kRecordingID), std::nullopt);
  const auto ledger = RecordingDurableOperationLedger::validated(
      {sidecarsOperation(kRecordingID, "create"), sidecarsOperation(kRecordingID, "finalize", 'f')});
  spool->saveOperationLedger(ledger, kRecordingID);
  EXPECT_EQ(spool->loadOperationLedger(kRecordingID), ledger);

  // Earlier builds stored one operation state alone; it stays on disk as it was.
  const std::string older = sidecarsOperation(kRecordingID, "reprocess").toJson().dump();
  sidecarsWriteText(ledgerFile(), older);
  EXPECT_EQ(spool->loadOperationLedger(kRecordingID),
            RecordingDurableOperationLedger::validated({sidecarsOperation(kRecordingID, "reprocess")}));
  EXPECT_EQ(sidecarsReadText(ledgerFile()), older);
}

TEST_F(EncryptedSpoolSidecars, ALedgerEntryOfAnotherRecordingIsRefused) {
  // The first entry matches the recording and the second does not, so checking the first alone
  // would let this ledger pass.
  const auto foreign = RecordingDurableOperationLedger::validated(
      {sidecarsOperation(kRecordingID, "create"), sidecarsOperation(kOtherID, "finalize")});
  EXPECT_EQ(spoolErrorOf([&] { spool->saveOperationLedger(foreign, kRecordingID); }),
            Code::invalidManifest);
  EXPECT_FALSE(fs::exists(ledgerFile()));
  EXPECT_EQ(spoolErrorOf([&] {
              spool->upsertOperationLedgerEntry(sidecarsOperation(kOtherID, "create"), kRecordingID);
            }),
            Code::invalidManifest);

  // Unlike the retention sidecar, a ledger is checked against the recording on loading as well, in
  // both its list form and its single-state form.
  sidecarsWriteText(ledgerFile(), foreign.toJson().dump());
  EXPECT_EQ(spoolErrorOf([&] { spool->loadOperationLedger(kRecordingID); }), Code::invalidManifest);
  sidecarsWriteText(ledgerFile(), sidecarsOperation(kOtherID, "create").toJson().dump());
  EXPECT_EQ(spoolErrorOf([&] { spool->loadOperationLedger(kRecordingID); }), Code::invalidManifest);
}

TEST_F(EncryptedSpoolSidecars, UpsertReplacesTheEntryOfItsOperationAndRemoveKeepsAnEmptyLedger) {
  spool->upsertOperationLedgerEntry(sidecarsOperation(kRecordingID, "create"), kRecordingID);
  spool->upsertOperationLedgerEntry(sidecarsOperation(kRecordingID, "finalize"), kRecordingID);
  spool->upsertOperationLedgerEntry(sidecarsOperation(kRecordingID, "reprocess"), kRecordingID);
  // Replacing an entry moves it to the end: create, finalize, reprocess becomes create, reprocess,
  // finalize, with the key made of 'n'.
  spool->upsertOperationLedgerEntry(sidecarsOperation(kRecordingID, "finalize", 'n'), kRecordingID);
  auto ledger = spool->loadOperationLedger(kRecordingID);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(operationNames(*ledger), (std::vector<std::string>{"create", "reprocess", "finalize"}));
  EXPECT_EQ(ledger->entry("finalize"), sidecarsOperation(kRecordingID, "finalize", 'n'));

  spool->removeOperationLedgerEntry("reprocess", kRecordingID);
  // Removing an operation the ledger does not hold changes nothing and raises no error.
  spool->removeOperationLedgerEntry("unknown", kRecordingID);
  EXPECT_EQ(operationNames(*spool->loadOperationLedger(kRecordingID)),
            (std::vector<std::string>{"create", "finalize"}));
  spool->removeOperationLedgerEntry("create", kRecordingID);
  spool->removeOperationLedgerEntry("finalize", kRecordingID);
  // Taking out the last entry leaves a file with an empty list, so the load gives an empty ledger
  // and not the missing value.
  EXPECT_EQ(sidecarsReadText(ledgerFile()), R"({"entries":[]})");
  EXPECT_EQ(spool->loadOperationLedger(kRecordingID), RecordingDurableOperationLedger{});
}

TEST_F(EncryptedSpoolSidecars, RemovingFromNoLedgerWritesNothing) {
  // Without a ledger file, a removal must not create an empty one.
  spool->removeOperationLedgerEntry("create", kRecordingID);
  EXPECT_FALSE(fs::exists(ledgerFile()));
}

}  // namespace
}  // namespace lw::test
