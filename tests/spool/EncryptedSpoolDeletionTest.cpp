#include <gtest/gtest.h>

#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

constexpr std::string_view kDeletionEvidence = "confirmation-0001";

class EncryptedSpoolDeletion : public ClosedRecordingTest {
 protected:
  fs::path markerFile(std::string_view id) const {
    return root() / spool_layout::failedDeletionMarkerName(id);
  }

  void writeMarker(std::string_view id, const std::string& json) {
    std::vector<std::uint8_t> bytes(json.begin(), json.end());
    writeFileBytes(markerFile(id), bytes);
    fs::permissions(markerFile(id), fs::perms::owner_read | fs::perms::owner_write);
  }

  void expectDeleted(std::string_view id) {
    EXPECT_FALSE(fs::exists(folder(id)));
    EXPECT_FALSE(keys->has(id));
    const auto stored = marker(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->complete);
    EXPECT_FALSE(fs::exists(root() / spool_layout::failedDeletionMarkerTemporaryName(id)));
  }
};

TEST_F(EncryptedSpoolDeletion, OnlyAClosedRecordingWithNothingBeingWrittenMayGo) {
  recordOpen("rec-open-0001", 40 * kSecond);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->beginFailedRecordingDeletion("rec-open-0001", kNow, kDeletionEvidence);
            }),
            Code::finalizationNotConfirmed);

  // A part reserved before the close whose commit the close made moot.
  recordOpen("rec-busy-0001", 40 * kSecond);
  spool->reservePart("rec-busy-0001", SpoolTrack::system, 0, kPartCodec);
  closeRecording("rec-busy-0001");
  EXPECT_EQ(spoolErrorOf([&] {
              spool->beginFailedRecordingDeletion("rec-busy-0001", kNow, kDeletionEvidence);
            }),
            Code::finalizationNotConfirmed);
  EXPECT_EQ(spoolErrorOf([&] { spool->beginFailedRecordingDeletion("rec-busy-0001", kNow, "short"); }),
            Code::invalidIdentifier);
  EXPECT_EQ(marker("rec-open-0001"), std::nullopt);
  EXPECT_EQ(marker("rec-busy-0001"), std::nullopt);
  EXPECT_TRUE(keys->has("rec-busy-0001"));
}

TEST_F(EncryptedSpoolDeletion, APartBeingWrittenThroughAnotherSpoolOverTheRootKeepsTheRecording) {
  const std::string id = "rec-busy-0002";
  recordOpen(id, 40 * kSecond);
  auto capture = spoolWith(std::make_shared<NoSpoolFault>());
  const SpoolPrivatePartFile handle = capture->reservePart(id, SpoolTrack::system, 0, kPartCodec);
  closeRecording(id);
  EXPECT_EQ(spoolErrorOf([&] { spool->beginFailedRecordingDeletion(id, kNow, kDeletionEvidence); }),
            Code::finalizationNotConfirmed);
  EXPECT_EQ(spoolErrorOf([&] { spool->discardIfShortRecording(id, kNow); }),
            Code::finalizationNotConfirmed);
  spool->sweepShortRecordings(kNow);
  EXPECT_TRUE(fs::exists(folder(id)));
  EXPECT_EQ(marker(id), std::nullopt);
  // The handle commits only through the spool that reserved it.
  writeFileBytes(handle.destination, patternBytes(2'000, 7));
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); }),
            Code::invalidPrivateHandle);

  // A spool that goes away forgets the parts reserved through it.
  capture.reset();
  EXPECT_TRUE(spool->discardIfShortRecording(id, kNow));
}

TEST_F(EncryptedSpoolDeletion, BeginningOrCompletingAgainChangesNothing) {
  const std::string id = "rec-0001-abcdef";
  recordClosed(id, 40 * kSecond);
  spool->beginFailedRecordingDeletion(id, kNow + std::chrono::milliseconds(1'500), kDeletionEvidence);
  const FailedDeletionMarker begun{id, "2026-03-02T00:00:01Z", std::string(kDeletionEvidence), false, true,
                                   false};
  EXPECT_EQ(marker(id), begun);
  EXPECT_TRUE(fs::exists(folder(id)));  // nothing is deleted by the beginning
  const auto firstBytes = readFileBytes(markerFile(id));
  spool->beginFailedRecordingDeletion(id, kNow + std::chrono::hours(1), "confirmation-0002");
  EXPECT_EQ(readFileBytes(markerFile(id)), firstBytes);
  // A confirmed deletion is not withdrawn.
  EXPECT_EQ(spoolErrorOf([&] { spool->withdrawFailedRecordingDeletion(id); }), Code::cleanupFailed);

  spool->completeFailedRecordingDeletion(id);
  expectDeleted(id);
  const auto completeBytes = readFileBytes(markerFile(id));
  spool->completeFailedRecordingDeletion(id);
  spool->beginFailedRecordingDeletion(id, kNow, kDeletionEvidence);
  EXPECT_EQ(readFileBytes(markerFile(id)), completeBytes);
  EXPECT_EQ(spoolErrorOf([&] { spool->completeFailedRecordingDeletion("rec-none-0001"); }),
            Code::cleanupFailed);
}

TEST_F(EncryptedSpoolDeletion, AMarkerIsTrustedOnlyWhenItsRulesHold) {
  const std::string id = "rec-0001-abcdef";
  recordClosed(id, 40 * kSecond);
  fs::create_directories(root());
  writeMarker(id, R"({"clientRecordingID":"rec-0002-abcdef","confirmedAt":"2026-03-02T00:00:00Z",)"
                  R"("evidenceID":"confirmation-0001","serverDeletionConfirmed":true,"complete":false})");
  EXPECT_EQ(spoolErrorOf([&] { marker(id); }), Code::cleanupFailed);
  writeMarker(id, R"({"clientRecordingID":"rec-0001-abcdef","confirmedAt":"2026-03-02T00:00:00Z",)"
                  R"("evidenceID":"confirmation-0001","serverDeletionConfirmed":false,"complete":true})");
  EXPECT_EQ(spoolErrorOf([&] { marker(id); }), Code::cleanupFailed);
  EXPECT_EQ(spoolErrorOf([&] { spool->completeFailedRecordingDeletion(id); }), Code::cleanupFailed);
  // The launch pass skips what it cannot read and deletes nothing.
  spool->resumeFailedRecordingDeletions();
  EXPECT_TRUE(fs::exists(folder(id)));

  // An unconfirmed marker goes again while the server create is outstanding, and only then.
  writeMarker(id, R"({"clientRecordingID":"rec-0001-abcdef","confirmedAt":"2026-03-02T00:00:00Z",)"
                  R"("evidenceID":"confirmation-0001","serverDeletionConfirmed":false,"complete":false,)"
                  R"("note":"kept"})");
  ASSERT_TRUE(marker(id).has_value());
  EXPECT_EQ(spoolErrorOf([&] { spool->withdrawFailedRecordingDeletion(id); }), Code::cleanupFailed);
  spool->upsertOperationLedgerEntry(
      RecordingDurableOperationState::validated({id, "create", "idem-key-0123456789abcdefgh"},
                                                std::nullopt, std::nullopt),
      id);
  spool->withdrawFailedRecordingDeletion(id);
  EXPECT_FALSE(fs::exists(markerFile(id)));
  EXPECT_TRUE(fs::exists(folder(id)));
}

TEST_F(EncryptedSpoolDeletion, ADeletionKilledAtAnyStepIsFinishedByTheNextLaunchOrByRunningItAgain) {
  int station = 1;
  for (;; ++station) {
    const std::string id = "rec-kill-" + std::to_string(1'000 + station);
    recordClosed(id, 40 * kSecond);
    const bool killed = killedAt(station, [&](EncryptedSpool& killable) {
      killable.beginFailedRecordingDeletion(id, kNow, kDeletionEvidence);
      killable.completeFailedRecordingDeletion(id);
    });
    if (!killed) {
      expectDeleted(id);
      break;
    }
    SCOPED_TRACE("killed at station " + std::to_string(station));
    if (const auto left = marker(id); left && !left->complete) {
      // The intent is on disk: the next launch finishes it.
      spool->resumeFailedRecordingDeletions();
    } else if (!left) {
      // Stopped before the intent was on disk: nothing is gone yet, and asking again finishes it.
      EXPECT_TRUE(fs::exists(folder(id) / "manifest.json"));
      EXPECT_TRUE(keys->has(id));
      spool->beginFailedRecordingDeletion(id, kNow, kDeletionEvidence);
      spool->completeFailedRecordingDeletion(id);
    }
    expectDeleted(id);
  }
  // Two marker writes of eight steps each, the key and the folder.
  EXPECT_EQ(station, 19);
}

}  // namespace
}  // namespace lw::test
