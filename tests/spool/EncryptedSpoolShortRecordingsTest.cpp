/*
 * Checks which closed recordings are deleted for lasting less than a minute and which must stay.
 * Plain recordings go through a sweep or a direct discard. Associated ones are first offered as
 * candidates and are deleted once the caller presents the matching server ID and cancellation key,
 * while unpaired ones are judged when they are bound to a device. Deletions end in the same state,
 * checked by expectDeletedAsShort(): folder and key gone, a completed marker left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

class EncryptedSpoolShortRecordings : public ClosedRecordingTest {
 protected:
  // The marker must outlive the folder, since it is what remains to show that the deletion
  // happened. ASSERT_TRUE protects the dereferences below it, but leaves just this helper; the
  // calling test continues.
  void expectDeletedAsShort(std::string_view id) {
    EXPECT_FALSE(fs::exists(folder(id)));
    EXPECT_FALSE(keys->has(id));
    const auto stored = marker(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->evidenceID, kShortRecordingEvidenceID);
    EXPECT_TRUE(stored->complete);
  }
};

TEST_F(EncryptedSpoolShortRecordings, UnderAMinuteGoesUnlessKeptOrOfUnknownLength) {
  // The limit is exclusive: 59.999 s is deleted and exactly 60 s stays. The 30 s row would go by
  // length and is saved by keepAnyLength alone.
  const struct {
    const char* id;
    std::int64_t media;
    bool keepAnyLength;
    bool deleted;
  } rows[] = {
      {"rec-59999ms", 59'999'000'000, false, true},
      {"rec-60000ms", 60 * kSecond, false, false},
      {"rec-kept-30s", 30 * kSecond, true, false},
      {"rec-no-parts", 0, false, false},  // neither parts nor gaps: the length is unknown
  };
  for (const auto& row : rows) recordClosed(row.id, row.media, row.keepAnyLength);
  // A part without timing leaves the length unknown too.
  recordOpen("rec-untimed", 0);
  const SpoolPrivatePartFile handle =
      spool->reservePart("rec-untimed", SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(handle.destination, patternBytes(100));
  // The part is committed with data but without timing, so the recording has content whose
  // duration cannot be added up.
  spool->commitPart(handle, 0, 0, SpoolPartTiming{SpoolPartTiming::Unavailable{16}});
  spool->closeManifest("rec-untimed", "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T10:00:00Z",
                       {}, {});
  // Still open: not judged.
  recordOpen("rec-open-10s", 10 * kSecond);

  // One sweep judges the whole set, so a wrong decision about one recording cannot hide behind
  // another call.
  spool->sweepShortRecordings(kNow);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    if (row.deleted) {
      expectDeletedAsShort(row.id);
    } else {
      EXPECT_TRUE(fs::exists(folder(row.id)));
    }
  }
  EXPECT_TRUE(fs::exists(folder("rec-untimed")));
  EXPECT_TRUE(fs::exists(folder("rec-open-10s")));
  EXPECT_FALSE(spool->discardIfShortRecording("rec-60000ms", kNow));
  // Asked again about a deleted one: it was deleted.
  EXPECT_TRUE(spool->discardIfShortRecording("rec-59999ms", kNow));
}

TEST_F(EncryptedSpoolShortRecordings, ARecordingTheTransferHasTouchedStays) {
  // At 20 s both would be deleted by length; the sidecar in one and the ledger entry in the other
  // are what keep them.
  recordClosed("rec-sidecar-01", 20 * kSecond);
  recordClosed("rec-ledger-001", 20 * kSecond);
  spool->upsertOperationLedgerEntry(
      RecordingDurableOperationState::validated(
          {"rec-ledger-001", "create", "idem-key-0123456789abcdefgh"}, std::nullopt, std::nullopt),
      "rec-ledger-001");
  // An empty JSON object is enough: the file's presence counts here, not a valid retention state.
  writeFileBytes(folder("rec-sidecar-01") / "retention-state.json", {'{', '}'});
  fs::permissions(folder("rec-sidecar-01") / "retention-state.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(spool->discardIfShortRecording("rec-sidecar-01", kNow));
  EXPECT_FALSE(spool->discardIfShortRecording("rec-ledger-001", kNow));
  EXPECT_TRUE(keys->has("rec-sidecar-01"));
  EXPECT_TRUE(keys->has("rec-ledger-001"));
}

TEST_F(EncryptedSpoolShortRecordings, AnAssociatedOneIsACandidateUntilItsServerRecordingIsDealtWith) {
  const std::string id = "rec-assoc-0001";
  recordClosed(id, 45 * kSecond, false, RecordingKind::associated);
  recordClosed("rec-assoc-long", 75 * kSecond, false, RecordingKind::associated);
  // Asking directly fails with an error, whereas the sweep below passes over the same recording
  // without throwing. Neither deletes it.
  EXPECT_EQ(spoolErrorOf([&] { spool->discardIfShortRecording(id, kNow); }), Code::cleanupFailed);
  spool->sweepShortRecordings(kNow);
  EXPECT_TRUE(fs::exists(folder(id)));

  // The 75 s recording is associated too but over the limit, so it is not offered.
  EXPECT_EQ(spool->shortRecordingCandidates(), std::vector<std::string>{id});
  const auto candidate = spool->shortRecordingCandidate(id);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->manifest, spool->loadManifest(id));
  const std::string key = candidate->cancellationKey;
  // The key handed out with the candidate is also stored in the recording's local policy.
  EXPECT_EQ(spool->loadLocalRecordingPolicy(id)->associatedCancellationKey, key);

  // One value is wrong in each pair: first the server ID with the right key, then the key with the
  // right server ID. Either mismatch must leave the folder in place.
  for (const auto& [serverID, cancellationKey] :
       {std::pair<std::string, std::string>{"server-other-01", key}, {"server-" + id, key + "x"}}) {
    EXPECT_EQ(spoolErrorOf([&] { spool->discardShortRecording(id, serverID, cancellationKey, kNow); }),
              Code::invalidManifest);
  }
  EXPECT_TRUE(fs::exists(folder(id)));
  spool->discardShortRecording(id, "server-" + id, key, kNow);
  expectDeletedAsShort(id);
  // The finished deletion is no longer offered, and taking it again is harmless.
  EXPECT_EQ(spool->shortRecordingCandidates(), std::vector<std::string>{});
  spool->discardShortRecording(id, "server-" + id, key, kNow);
  EXPECT_EQ(spool->shortRecordingCandidate(id), std::nullopt);
  // An interrupted one is offered until it is finished.
  spool->saveFailedDeletionMarker(FailedDeletionMarker{"rec-assoc-long", "2026-03-02T00:00:00Z",
                                                       std::string(kShortRecordingEvidenceID),
                                                       false, true, false});
  // At 75 s this recording did not qualify before; the marker with complete set to false is what
  // puts it on the list.
  EXPECT_EQ(spool->shortRecordingCandidates(), std::vector<std::string>{"rec-assoc-long"});
}

TEST_F(EncryptedSpoolShortRecordings, AnUnpairedRecordingIsBoundOnceOrDeletedWhenShort) {
  recordClosed("rec-unpaired-long", 90 * kSecond, false, RecordingKind::unpaired);
  const SpoolManifest bound =
      spool->bindUnpairedRecording("rec-unpaired-long", "device-0002", "deployment-02", kNow);
  EXPECT_EQ(bound.deviceID, "device-0002");
  EXPECT_EQ(bound.deploymentID, "deployment-02");
  EXPECT_EQ(spool->loadManifest("rec-unpaired-long"), bound);
  // Binding again to the same device and deployment returns the same manifest, so a repeated call
  // does no harm.
  EXPECT_EQ(spool->bindUnpairedRecording("rec-unpaired-long", "device-0002", "deployment-02", kNow),
            bound);
  // Once bound, the recording cannot move to another device.
  EXPECT_EQ(spoolErrorOf([&] {
              spool->bindUnpairedRecording("rec-unpaired-long", "device-0003", "deployment-02", kNow);
            }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->bindUnpairedRecording("rec-unpaired-long", std::string(kUnpairedDeviceID),
                                           "deployment-02", kNow);
            }),
            Code::invalidManifest);

  recordClosed("rec-unpaired-short", 30 * kSecond, false, RecordingKind::unpaired);
  // The call throws and still deletes: the error tells the caller that there is nothing left to
  // bind, and the check below finds the deletion finished.
  EXPECT_EQ(spoolErrorOf([&] {
              spool->bindUnpairedRecording("rec-unpaired-short", "device-0002", "deployment-02", kNow);
            }),
            Code::invalidManifest);
  expectDeletedAsShort("rec-unpaired-short");
}

}  // namespace
}  // namespace lw::test
