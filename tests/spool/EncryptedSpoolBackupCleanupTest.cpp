/*
 * Checks the two-phase deletion of a retained backup. prepareExplicitDeletion marks the sidecar
 * cleanupPending and touches neither files nor key; removeRetainedBackup, or a completeDueCleanups
 * sweep, then removes everything but the sidecar, which stays as the receipt. Each test starts
 * from retainedBackup() and either runs both phases through or puts something in their way: an
 * edited manifest, a source in use, a leftover file, a kill.
 */
#include <gtest/gtest.h>

#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"
#include "upload_api/RecordingStatus.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using Sidecar = RecordingRetentionSidecar;

constexpr std::string_view kEvidence = "confirmation-0001";
// The times run kNow, kConfirmed, kPrepared, one second apart, so a sweep at kNow comes before the
// preparation.
const WallDate kConfirmed = kNow + std::chrono::seconds(1);
const WallDate kPrepared = kNow + std::chrono::seconds(2);

class EncryptedSpoolBackupCleanup : public ClosedRecordingTest {
 protected:
  // The recording must have a sidecar, as it does from retainedBackup() on, since the optional is
  // dereferenced unchecked.
  Sidecar sidecar(std::string_view id) { return *spool->loadRetentionSidecar(id); }

  std::vector<std::string> entries(std::string_view id) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder(id))) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  // The recording's folder itself stays, holding the sidecar alone. The directory listing has no
  // fixed order, which does not matter for a single name.
  void expectReceiptOnly(std::string_view id) {
    EXPECT_EQ(entries(id), std::vector<std::string>{"retention-state.json"});
    EXPECT_EQ(sidecar(id).retention().state, Sidecar::Retention::State::removed);
    EXPECT_FALSE(keys->has(id));
  }
};

TEST_F(EncryptedSpoolBackupCleanup, ADeletedBackupLeavesOnlyItsReceipt) {
  const std::string id = "rec-0001-abcdef";
  retainedBackup(id);
  spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
  const Sidecar prepared = sidecar(id);
  EXPECT_EQ(prepared.retention().state, Sidecar::Retention::State::cleanupPending);
  // The receipt keeps these facts because the manifest goes with the backup. The 90 is in seconds:
  // retainedBackup() records 90 * kSecond of media.
  EXPECT_EQ(prepared.retention().receipt,
            (Sidecar::Retention::Receipt{"device-0001", "deployment-01", "2026-03-01T09:15:01Z", 90}));
  EXPECT_TRUE(keys->has(id));  // preparing removes nothing

  // A sweep earlier than the preparation removes it as of the preparation.
  spool->completeDueCleanups(kNow);
  expectReceiptOnly(id);
  // The sweep ran two seconds before kPrepared, but the stored removal time never precedes the
  // preparation.
  EXPECT_EQ(sidecar(id).retention().removedAt, prepared.retention().cleanupTombstone->preparedAt);
  EXPECT_EQ(spoolErrorOf([&] { spool->removeRetainedBackup(id, kPrepared); }),
            Code::finalizationNotConfirmed);
}

TEST_F(EncryptedSpoolBackupCleanup, AManifestOtherThanTheFinalizedOneIsNeverRemoved) {
  retainedBackup("rec-edited-before");
  retainedBackup("rec-edited-after");
  // Writes the file behind the spool's back. The sidecar still holds the digest of the manifest as
  // finalized, so the two no longer agree.
  const auto edit = [&](std::string_view id) {
    SpoolManifest manifest = spool->loadManifest(id);
    manifest.endedAt = "2026-03-01T10:00:01Z";  // any change to what the server finalized
    writeManifest(manifest, folder(id));
  };

  edit("rec-edited-before");
  const Sidecar before = sidecar("rec-edited-before");
  EXPECT_EQ(spoolErrorOf([&] {
              spool->prepareExplicitDeletion("rec-edited-before", kConfirmed, kEvidence, kPrepared);
            }),
            Code::finalizationNotConfirmed);
  EXPECT_EQ(sidecar("rec-edited-before"), before);

  // Here the preparation succeeds and the edit comes after it, so the removal has to compare the
  // manifest again for itself.
  spool->prepareExplicitDeletion("rec-edited-after", kConfirmed, kEvidence, kPrepared);
  edit("rec-edited-after");
  EXPECT_EQ(spoolErrorOf([&] { spool->removeRetainedBackup("rec-edited-after", kPrepared); }),
            Code::invalidManifest);
  // The sweep does not throw for a backup it cannot remove; it leaves the parts, the key and the
  // pending state as they were.
  spool->completeDueCleanups(kPrepared);
  EXPECT_TRUE(fs::exists(folder("rec-edited-after") / "microphone" / "000000.part"));
  EXPECT_TRUE(keys->has("rec-edited-after"));
  EXPECT_EQ(sidecar("rec-edited-after").retention().state,
            Sidecar::Retention::State::cleanupPending);
}

TEST_F(EncryptedSpoolBackupCleanup, ASourceInUseIsNotPreparedForCleanup) {
  const std::string id = "rec-0001-abcdef";
  retainedBackup(id);
  spool->beginRetainedSourceUse(id);
  // A use is exclusive: a second begin is refused even through the same spool.
  EXPECT_EQ(spoolErrorOf([&] { spool->beginRetainedSourceUse(id); }), Code::cleanupFailed);
  const Sidecar before = sidecar(id);
  EXPECT_EQ(spoolErrorOf([&] { spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared); }),
            Code::cleanupFailed);
  EXPECT_EQ(sidecar(id), before);
  spool->endRetainedSourceUse(id);
  spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
  // Once prepared, the source cannot be taken into use again.
  EXPECT_EQ(spoolErrorOf([&] { spool->beginRetainedSourceUse(id); }), Code::cleanupFailed);
}

TEST_F(EncryptedSpoolBackupCleanup, ASourceInUseThroughAnotherSpoolOverTheRootIsKeptToo) {
  const std::string id = "rec-0001-abcdef";
  retainedBackup(id);
  // Both spools stand over the same root, keys and lock registry, and a use begun through one
  // binds the other.
  auto reupload = spoolWith(std::make_shared<NoSpoolFault>());
  reupload->beginRetainedSourceUse(id);
  EXPECT_EQ(spoolErrorOf([&] { spool->beginRetainedSourceUse(id); }), Code::cleanupFailed);
  // The automatic path must respect the use as well, not only the explicit deletion.
  EXPECT_EQ(spoolErrorOf([&] {
              spool->prepareAutomaticCleanup(id, RecordingStatusRead{}, kPrepared);
            }),
            Code::cleanupFailed);
  EXPECT_EQ(spoolErrorOf([&] { spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared); }),
            Code::cleanupFailed);
  EXPECT_EQ(sidecar(id).retention().state, Sidecar::Retention::State::retained);
  // A spool that goes away ends the uses begun through it.
  reupload.reset();
  spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
}

TEST_F(EncryptedSpoolBackupCleanup, AMarkerACrashLeftGoesWithTheBackup) {
  // Each round has its own recording ID, because the folder of a removed backup remains with its
  // receipt.
  for (const auto& [id, leftover] :
       {std::pair{"rec-marker-0001", spool_layout::kInProgressMarker},
        std::pair{"rec-marker-0002", spool_layout::kBeginMarker}}) {
    SCOPED_TRACE(std::string(leftover));
    retainedBackup(id);
    writeFileBytes(folder(id) / leftover, {});
    fs::permissions(folder(id) / leftover, fs::perms::owner_read | fs::perms::owner_write);
    spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
    spool->removeRetainedBackup(id, kPrepared);
    expectReceiptOnly(id);
  }
}

TEST_F(EncryptedSpoolBackupCleanup, AStrayFileStopsTheRemovalAndRunningAgainFinishesIt) {
  const std::string id = "rec-0001-abcdef";
  retainedBackup(id);
  spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
  // The recording's parts are 000000 to 000002, so this name belongs to none of them and the
  // removal does not delete it.
  const fs::path stray = folder(id) / "microphone" / ".p11-cipher-000009.tmp";
  writeFileBytes(stray, {1, 2, 3});
  // The parts are already gone when the stray file stops the removal. The state stays
  // cleanupPending, which lets a second run go on from there, and that run must accept that the
  // parts are missing.
  EXPECT_EQ(spoolErrorOf([&] { spool->removeRetainedBackup(id, kPrepared); }), Code::cleanupFailed);
  EXPECT_FALSE(fs::exists(folder(id) / "microphone" / "000000.part"));
  EXPECT_EQ(sidecar(id).retention().state, Sidecar::Retention::State::cleanupPending);
  fs::remove(stray);
  spool->removeRetainedBackup(id, kPrepared);
  expectReceiptOnly(id);
}

TEST_F(EncryptedSpoolBackupCleanup, ARemovalKilledAtAnyStepIsFinishedByTheNextLaunch) {
  int station = 1;
  // Each round kills a fresh backup's removal one station later than the round before, so every
  // point between two steps is tried once.
  for (;; ++station) {
    const std::string id = "rec-kill-" + std::to_string(1'000 + station);
    retainedBackup(id);
    spool->prepareExplicitDeletion(id, kConfirmed, kEvidence, kPrepared);
    const bool killed = killedAt(station, [&](EncryptedSpool& killable) {
      killable.removeRetainedBackup(id, kPrepared + std::chrono::seconds(1));
    });
    SCOPED_TRACE("station " + std::to_string(station));
    // The child died with its own spool; this sweep runs in the parent and has only the files and
    // keys on disk to go by.
    if (killed) spool->completeDueCleanups(kPrepared + std::chrono::seconds(2));
    expectReceiptOnly(id);
    EXPECT_FALSE(fs::exists(folder(id) / ".p12-retention-state.tmp"));
    // A station past the last one is never reached, so the child finishes by itself and the loop
    // ends. The steps listed below add up to 3 + 7 + 3 + 1 + 1 + 8 = 23, which makes round 24 the
    // first without a kill. A step added to or taken from the removal changes that number.
    if (!killed) break;
  }
  // Three part files, seven side files, three folders, the key, the manifest and the sidecar's
  // eight write steps.
  EXPECT_EQ(station, 24);
}

}  // namespace
}  // namespace lw::test
