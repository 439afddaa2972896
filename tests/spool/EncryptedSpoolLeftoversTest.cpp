#include <gtest/gtest.h>

#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

class EncryptedSpoolLeftovers : public ClosedRecordingTest {
 protected:
  // What a process that stopped while capture wrote the part leaves: its reservation and the
  // plaintext written so far. The next process has a spool of its own.
  fs::path stopWhileWriting(std::string_view id, std::int64_t sequence) {
    const SpoolPrivatePartFile handle =
        spool->reservePart(id, SpoolTrack::microphone, sequence, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(1'000));
    spool = spoolWith(std::make_shared<NoSpoolFault>());
    return handle.destination;
  }

  void close(std::string_view id) {
    spool->closeManifest(id, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
  }

  bool isEmpty(const fs::path& folder) const { return fs::is_empty(folder); }

  RecoveryItem scanned(std::string_view id) {
    for (const RecoveryItem& item : spool->scanForRecovery()) {
      if (item.recordingID == id) return item;
    }
    ADD_FAILURE() << "no item for " << id;
    return {};
  }
};

TEST_F(EncryptedSpoolLeftovers, NoPlaintextOutlivesACrashOnceTheRecordingIsClosed) {
  const std::string id = "rec-0001-abcdef";
  recordOpen(id, 60 * kSecond);
  const fs::path plaintext = stopWhileWriting(id, 2);
  // While the recording is open, capture may still be writing: nothing is touched.
  spool->finishInterruptedParts();
  EXPECT_TRUE(fs::exists(plaintext));

  close(id);
  EXPECT_EQ(scanned(id).reason, RecoveryReason::stalePrivateSource);
  spool->finishInterruptedParts();
  EXPECT_FALSE(fs::exists(plaintext));
  EXPECT_TRUE(isEmpty(folder(id) / "private"));
  EXPECT_TRUE(isEmpty(folder(id) / "transactions"));
  const RecoveryItem item = scanned(id);
  EXPECT_EQ(item.state, RecoveryState::protected_);
  EXPECT_EQ(item.reason, RecoveryReason::healthy);
  EXPECT_EQ(item.parts.size(), 2u);
  // The audio of the unfinished part is gone: the manifest says its track is partial.
  EXPECT_EQ(spool->loadManifest(id).partialTracks, std::vector<SpoolTrack>{SpoolTrack::microphone});

  // And the backup of such a recording can be removed once it is finalized and confirmed.
  finalizeAndRetain(id);
  spool->prepareExplicitDeletion(id, kNow, "confirmation-0001", kNow);
  spool->removeRetainedBackup(id, kNow);
  EXPECT_EQ(spool->loadRetentionSidecar(id)->retention().state, RecordingRetentionSidecar::Retention::State::removed);
}

TEST_F(EncryptedSpoolLeftovers, ACommitStoppedWhileSealingIsSealedFromItsIntactPlaintext) {
  recordOpen("rec-sealed-0001", 30 * kSecond);
  recordOpen("rec-damaged-001", 30 * kSecond);
  std::map<std::string, std::vector<std::uint8_t>> written;
  for (const std::string id : {"rec-sealed-0001", "rec-damaged-001"}) {
    // The commit stops right after its transaction replaced the reservation.
    spool = spoolWith(std::make_shared<FailAtStation>(SpoolCommitStep::transactionWritten));
    const SpoolPrivatePartFile handle =
        spool->reservePart(id, SpoolTrack::microphone, 1, kPartCodec);
    written[id] = patternBytes(70'000, 7);
    writeFileBytes(handle.destination, written[id]);
    EXPECT_THROW(spool->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
    spool = spoolWith(std::make_shared<NoSpoolFault>());
    close(id);
  }
  const fs::path damaged = folder("rec-damaged-001") / "private";
  // Same length, other audio: the transaction's nonce must never seal it.
  for (const auto& entry : fs::directory_iterator(damaged)) {
    writeFileBytes(entry.path(), patternBytes(70'000, 8));
  }

  struct WatchDamagedSeal final : SpoolFaultInjecting {
    fs::path sealing;
    bool sealed = false;
    void reached(SpoolWriteStep) override { sealed = sealed || fs::exists(sealing); }
  };
  const auto watch = std::make_shared<WatchDamagedSeal>();
  watch->sealing = folder("rec-damaged-001") / "microphone" / spool_layout::cipherTemporaryName(1);
  spool = spoolWith(watch);

  // A keychain that does not answer yet (a launch at login) must not cost the intact part.
  keys->answering = false;
  spool->finishInterruptedParts();
  EXPECT_FALSE(isEmpty(folder("rec-sealed-0001") / "private"));
  EXPECT_FALSE(isEmpty(folder("rec-sealed-0001") / "transactions"));
  keys->answering = true;

  spool->finishInterruptedParts();
  EXPECT_FALSE(watch->sealed);
  const SpoolManifest sealed = spool->loadManifest("rec-sealed-0001");
  ASSERT_EQ(sealed.parts.size(), 2u);
  EXPECT_EQ(sealed.parts[1].sequence, 1);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 1, "rec-sealed-0001"), written["rec-sealed-0001"]);
  EXPECT_EQ(spool->loadManifest("rec-damaged-001").parts.size(), 1u);
  EXPECT_EQ(spool->loadManifest("rec-damaged-001").partialTracks,
            std::vector<SpoolTrack>{SpoolTrack::microphone});
  EXPECT_EQ(sealed.partialTracks, std::nullopt);
  for (const std::string id : {"rec-sealed-0001", "rec-damaged-001"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(isEmpty(folder(id) / "private"));
    EXPECT_TRUE(isEmpty(folder(id) / "transactions"));
    EXPECT_EQ(scanned(id).reason, RecoveryReason::healthy);
  }
}

TEST_F(EncryptedSpoolLeftovers, ALaunchKilledWhileSealingALeftoverIsFinishedByTheNext) {
  const std::vector<std::uint8_t> audio = patternBytes(70'000, 5);
  int station = 1;
  for (;; ++station) {
    const std::string id = "rec-reseal-" + std::to_string(1'000 + station);
    SCOPED_TRACE(id);
    recordOpen(id, 30 * kSecond);
    spool = spoolWith(std::make_shared<FailAtStation>(SpoolCommitStep::transactionWritten));
    const SpoolPrivatePartFile handle = spool->reservePart(id, SpoolTrack::microphone, 1, kPartCodec);
    writeFileBytes(handle.destination, audio);
    EXPECT_THROW(spool->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
    spool = spoolWith(std::make_shared<NoSpoolFault>());
    close(id);

    const bool killed = killedAt(station, [](EncryptedSpool& killable) {
      killable.finishInterruptedParts();
    });
    spool->finishInterruptedParts();
    const SpoolManifest manifest = spool->loadManifest(id);
    ASSERT_EQ(manifest.parts.size(), 2u);
    EXPECT_EQ(streamed(SpoolTrack::microphone, 1, id), audio);
    EXPECT_EQ(manifest.partialTracks, std::nullopt);
    EXPECT_TRUE(isEmpty(folder(id) / "private"));
    EXPECT_TRUE(isEmpty(folder(id) / "transactions"));
    EXPECT_EQ(scanned(id).reason, RecoveryReason::healthy);
    emptySpool();
    if (!killed) break;
  }
  EXPECT_GT(station, 8);
}

}  // namespace
}  // namespace lw::test
