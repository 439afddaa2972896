/*
 * Checks what a closed recording's manifest takes up from the server's answers: first the list of
 * accepted parts, then the finalization. SetUp stores four parts and closes the manifest. Each
 * test then calls the spool and loads the manifest again, and the tests of refused calls compare
 * the file's raw bytes to show that nothing was written.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

using Code = SpoolError::Case;
using Status = SpoolPartStatus;

class EncryptedSpoolAcknowledgements : public SpoolStoreTest {
 protected:
  void SetUp() override {
    spool->createRecording(openManifest());
    // The tracks alternate, so a part's index is twice its sequence, plus one for system: system 1
    // is parts[3]. The tests index the manifest's parts in this same order.
    for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
      parts.push_back(
          storePart(SpoolTrack::microphone, sequence, patternBytes(1'000, 1 + sequence)));
      parts.push_back(storePart(SpoolTrack::system, sequence, patternBytes(1'000, 5 + sequence)));
    }
    spool->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                         "2026-03-01T09:16:01Z", {}, {});
  }

  // The digest comes from the part as it was committed, so the acknowledgement matches; tests
  // spoil one field of it to get a mismatch. The fixed time lets two calls with one index compare
  // equal.
  SpoolAcknowledgement ack(std::size_t index) const {
    return {parts[index].track, parts[index].sequence, parts[index].plaintextSHA256,
            "2026-03-01T09:17:00Z"};
  }
  std::vector<Status> statuses() const {
    std::vector<Status> result;
    for (const auto& part : spool->loadManifest(kRecordingID).parts) result.push_back(part.status);
    return result;
  }
  std::vector<std::uint8_t> manifestBytes() const {
    return readFileBytes(folder() / "manifest.json");
  }

  std::vector<SpoolPart> parts;  // microphone 0, system 0, microphone 1, system 1
};

TEST_F(EncryptedSpoolAcknowledgements, TheListReplacesWhatWasStoredAndConflictsStay) {
  // The server reported a conflict for system 1 earlier.
  SpoolManifest manifest = spool->loadManifest(kRecordingID);
  // Written straight to the manifest file, since recordAcceptedParts only ever moves the parts
  // here between closed and accepted.
  manifest.parts[3].status = Status::conflict;
  writeManifest(manifest, folder());

  spool->recordAcceptedParts(kRecordingID, {ack(0), ack(2)});
  EXPECT_EQ(statuses(),
            (std::vector{Status::accepted, Status::closed, Status::accepted, Status::conflict}));
  EXPECT_EQ(spool->loadManifest(kRecordingID).acceptedParts, (std::vector{ack(0), ack(2)}));

  // System 0 alone is listed now, so microphone 0 and 1 fall back from accepted to closed.
  spool->recordAcceptedParts(kRecordingID, {ack(1)});
  EXPECT_EQ(statuses(),
            (std::vector{Status::closed, Status::accepted, Status::closed, Status::conflict}));

  // An empty list is stored as no list at all: acceptedParts reads back as nullopt.
  spool->recordAcceptedParts(kRecordingID, {});
  EXPECT_EQ(statuses(),
            (std::vector{Status::closed, Status::closed, Status::closed, Status::conflict}));
  EXPECT_EQ(spool->loadManifest(kRecordingID).acceptedParts, std::nullopt);
}

TEST_F(EncryptedSpoolAcknowledgements, AnAcknowledgementThatMatchesNoPartRefusesTheWholeList) {
  spool->recordAcceptedParts(kRecordingID, {ack(0)});
  const auto stored = manifestBytes();
  SpoolAcknowledgement otherDigest = ack(1);
  otherDigest.plaintextSHA256 = std::string(64, 'e');
  SpoolAcknowledgement unknown = ack(3);
  unknown.sequence = 2;
  // The lists name one part twice, pair a good acknowledgement with a wrong digest, and name
  // system 2 where only 0 and 1 exist. ack(2) alone would be accepted, so the unchanged bytes show
  // that a list is checked whole before it is applied.
  for (const auto& list :
       {std::vector{ack(1), ack(1)}, std::vector{ack(2), otherDigest}, std::vector{unknown}}) {
    EXPECT_EQ(spoolErrorOf([&] { spool->recordAcceptedParts(kRecordingID, list); }),
              Code::invalidManifest);
    EXPECT_EQ(manifestBytes(), stored);
  }
}

TEST_F(EncryptedSpoolAcknowledgements, FinalizationStoresTheDigestOfTheManifestAsItWas) {
  // Taken before the server ID is set, yet expected in the finalization below: setting that ID
  // must not alter the digest that gets stored.
  const std::string digest = spool->loadManifest(kRecordingID).localManifestDigest();
  spool->setServerRecordingID(kRecordingID, "server-rec-0001");
  spool->markManifestFinalized(kRecordingID, "server-rec-0001", "2026-03-01T09:20:00.5Z");
  const SpoolManifest manifest = spool->loadManifest(kRecordingID);
  EXPECT_EQ(manifest.serverRecordingID, "server-rec-0001");
  EXPECT_EQ(manifest.finalization, (SpoolFinalization{SpoolFinalizationState::finalized, digest,
                                                      "2026-03-01T09:20:00.5Z", std::nullopt}));

  // Once finalized, the manifest must survive a different server ID, a time without its zone, and
  // an ID with a dot in it.
  const auto stored = manifestBytes();
  EXPECT_EQ(spoolErrorOf([&] {
              spool->markManifestFinalized(kRecordingID, "server-rec-0002", "2026-03-01T09:21:00Z");
            }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->markManifestFinalized(kRecordingID, "server-rec-0001", "2026-03-01T09:21:00");
            }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] {
              spool->markManifestFinalized(kRecordingID, "server.rec", "2026-03-01T09:21:00Z");
            }),
            Code::invalidManifest);
  EXPECT_EQ(manifestBytes(), stored);
}

TEST_F(EncryptedSpoolAcknowledgements, FinalizationSetsAMissingServerID) {
  spool->markManifestFinalized(kRecordingID, "server-rec-0001", "2026-03-01T09:20:00Z");
  EXPECT_EQ(spool->loadManifest(kRecordingID).serverRecordingID, "server-rec-0001");
}

}  // namespace
}  // namespace lw::test
