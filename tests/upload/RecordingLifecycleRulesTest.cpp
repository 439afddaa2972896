// The lifecycle's pure checks: when a retry is due, the retry time it writes, the identity an
// operation runs under, and when a server status proves the finalization of the local recording.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Text.h"
#include "records/RecordingUploadError.h"
#include "support/SeededRandomSource.h"
#include "upload/RecordingLifecycleRules.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientID = "client_recording_0001";
constexpr const char* kServerID = "server_recording_0001";
// Sixty-four characters, the length of a SHA-256 in hex. It stands both in the status and in the
// call under test, so the digest rows below can break the match on one side alone.
const std::string kDigest(64, 'd');

// Dereferences the parsed date without a check, so the text must be a valid RFC 3339 time. The
// callers here pass literals.
WallDate at(const char* text) { return *text::parseRfc3339(text); }

// Builds a ledger entry that differs between calls in its retry time alone, so a changed answer
// from isRetryNotYetDue can come from nothing else.
RecordingDurableOperationState entryRetryingAt(std::optional<std::string> notBefore) {
  return RecordingDurableOperationState::validated({kClientID, "create", std::string(36, 'K')}, std::move(notBefore),
                                                   std::nullopt);
}

TEST(RecordingLifecycleRulesTest, ARetryIsHeldBackOnlyUntilItsTime) {
  const WallDate now = at("2026-03-01T12:00:00Z");
  // No entry at all and an entry without a retry time both count as due: the check holds back only
  // on a time that is known and still ahead.
  EXPECT_FALSE(isRetryNotYetDue(std::nullopt, now));
  EXPECT_FALSE(isRetryNotYetDue(entryRetryingAt(std::nullopt), now));
  // The boundary belongs to "due". At 12:00:00 an entry for 12:00:00 may run, while one for
  // 12:00:01 must wait.
  EXPECT_FALSE(isRetryNotYetDue(entryRetryingAt("2026-03-01T12:00:00Z"), now));
  EXPECT_FALSE(isRetryNotYetDue(entryRetryingAt("2026-03-01T11:59:59Z"), now));
  EXPECT_TRUE(isRetryNotYetDue(entryRetryingAt("2026-03-01T12:00:01Z"), now));

  // A negative delay counts as zero and gives the present time, not one five seconds in the past.
  EXPECT_EQ(retryAfterTimestamp(-5'000, now), "2026-03-01T12:00:00Z");
  // The written time has whole seconds and is cut, not rounded: 1500 ms after 12:00:00 is
  // 12:00:01.5 and is written as 12:00:01. A retry can therefore fall due up to a second earlier
  // than the delay asked for.
  EXPECT_EQ(retryAfterTimestamp(1'500, now), "2026-03-01T12:00:01Z");
  EXPECT_EQ(retryAfterTimestamp(2'000, now), "2026-03-01T12:00:02Z");
}

TEST(RecordingLifecycleRulesTest, AnOperationKeepsItsLedgerIdentityOrGetsAFreshUpperCaseKey) {
  test::SeededRandomSource random(3);
  const RecordingDurableOperationState kept =
      RecordingDurableOperationState::validated({kClientID, "finalize", "kept-key-aaaaaaaaaaaaaaaaaaaaaaaa"}, {}, {});
  // The ledger knows just the finalize operation. That lets the same ledger serve both cases:
  // finalize is found, create is not.
  const auto ledger = RecordingDurableOperationLedger::validated({kept});
  // A repeated operation must go out under the key it already has, or the server could not
  // recognise it as the same request.
  EXPECT_EQ(RecordingDurableOperationLedger::identity(kClientID, "finalize", ledger, random), kept.identity());

  const RecordingOperationIdentity fresh =
      RecordingDurableOperationLedger::identity(kClientID, "create", ledger, random);
  EXPECT_EQ(fresh.operation, "create");
  // Thirty-six characters is the length of a UUID in text form. The loop below refuses just the
  // letters a to z, so digits and hyphens pass.
  EXPECT_EQ(fresh.idempotencyKey.size(), 36u);
  for (char c : fresh.idempotencyKey) EXPECT_FALSE(c >= 'a' && c <= 'z') << fresh.idempotencyKey;
  // An absent ledger is allowed and leads to a new key as well. The random source has moved on
  // since the first draw, so the two keys must differ.
  EXPECT_NE(RecordingDurableOperationLedger::identity(kClientID, "create", std::nullopt, random).idempotencyKey,
            fresh.idempotencyKey);
  // A malformed client ID is refused with an exception before an identity exists, even though
  // there is no ledger entry to compare it with.
  EXPECT_THROW(RecordingDurableOperationLedger::identity("client7", "create", std::nullopt, random),
               RecordingUploadError);
}

// Numbers the parts from 0 and gives each its own digest letter: three parts get 'a', 'b' and 'c',
// repeated 64 times. With distinct digests, an acknowledgement matched to the wrong part shows up.
// The letters stay within hex for up to six parts.
SpoolManifest manifestWithParts(int count) {
  SpoolManifest manifest;
  manifest.clientRecordingID = kClientID;
  manifest.serverRecordingID = kServerID;
  for (int sequence = 0; sequence < count; ++sequence) {
    SpoolPart part;
    part.track = SpoolTrack::microphone;
    part.sequence = sequence;
    part.plaintextSHA256 = std::string(64, static_cast<char>('a' + sequence));
    manifest.parts.push_back(part);
  }
  return manifest;
}

// Builds the status that proves the finalization of the given manifest: matching IDs, the digest,
// a retention time exactly 14 days after the finalization, and one acknowledgement per part. It
// copies the parts as they are now, so the manifest must be filled before the call.
RecordingStatus finalizedStatus(const SpoolManifest& manifest) {
  RecordingStatus status;
  status.recordingID = kServerID;
  status.clientRecordingID = kClientID;
  status.status = "finalized";
  status.uploadState = "finalized";
  status.canonicalFinalizeSHA256 = kDigest;
  status.finalizedAt = "2026-03-01T00:00:00Z";
  status.localBackupRetainUntil = "2026-03-15T00:00:00Z";
  for (const SpoolPart& part : manifest.parts) {
    status.acceptedParts.push_back(
        {kServerID, part.track, part.sequence, part.plaintextSHA256, "2026-03-01T00:00:00Z"});
  }
  return status;
}

TEST(RecordingLifecycleRulesTest, OnlyAStatusOfExactlyThisFinalizedRecordingProvesTheFinalization) {
  // One deviation from the valid pair and whether the proof survives it. The change may touch the
  // status, the manifest or both.
  struct Row {
    const char* name;
    std::function<void(RecordingStatus&, SpoolManifest&)> change;
    bool proves;
  };
  // The first row is the control: without it, a check that refused everything would pass most of
  // the table. Later states such as "processing" still prove the finalization because the upload
  // state stays "finalized". The row with an acknowledgement twice keeps the count at three but
  // covers part 0 twice and part 2 not at all, so comparing counts would not be enough.
  const std::vector<Row> rows = {
      {"as finalized", [](RecordingStatus&, SpoolManifest&) {}, true},
      {"processing", [](RecordingStatus& s, SpoolManifest&) { s.status = "processing"; }, true},
      {"ready", [](RecordingStatus& s, SpoolManifest&) { s.status = "ready"; }, true},
      {"partial", [](RecordingStatus& s, SpoolManifest&) { s.status = "partial"; }, true},
      {"action_required", [](RecordingStatus& s, SpoolManifest&) { s.status = "action_required"; }, true},
      {"finalizing", [](RecordingStatus& s, SpoolManifest&) { s.status = "finalizing"; }, false},
      {"uploading", [](RecordingStatus& s, SpoolManifest&) { s.status = "uploading"; }, false},
      {"deleted", [](RecordingStatus& s, SpoolManifest&) { s.status = "deleted"; }, false},
      {"no upload state", [](RecordingStatus& s, SpoolManifest&) { s.uploadState.reset(); }, false},
      {"reuploading", [](RecordingStatus& s, SpoolManifest&) { s.uploadState = "reuploading"; }, false},
      {"another digest", [](RecordingStatus& s, SpoolManifest&) { s.canonicalFinalizeSHA256->back() = 'e'; }, false},
      {"no digest", [](RecordingStatus& s, SpoolManifest&) { s.canonicalFinalizeSHA256.reset(); }, false},
      {"14 days and a millisecond",
       [](RecordingStatus& s, SpoolManifest&) { s.localBackupRetainUntil = "2026-03-15T00:00:00.001Z"; }, false},
      {"a millisecond short of 14 days",
       [](RecordingStatus& s, SpoolManifest&) { s.localBackupRetainUntil = "2026-03-14T23:59:59.999Z"; }, false},
      {"14 days to the millisecond",
       [](RecordingStatus& s, SpoolManifest&) {
         // Both times move by 250 ms, so the distance is still exactly 14 days. It is the distance
         // that counts, to the millisecond, not the calendar date.
         s.finalizedAt = "2026-03-01T00:00:00.250Z";
         s.localBackupRetainUntil = "2026-03-15T00:00:00.250Z";
       },
       true},
      {"retained until before it was finalized",
       [](RecordingStatus& s, SpoolManifest&) { s.localBackupRetainUntil = "2026-02-15T00:00:00Z"; }, false},
      {"no finalization time", [](RecordingStatus& s, SpoolManifest&) { s.finalizedAt.reset(); }, false},
      {"no retention time", [](RecordingStatus& s, SpoolManifest&) { s.localBackupRetainUntil.reset(); }, false},
      {"an acknowledgement short", [](RecordingStatus& s, SpoolManifest&) { s.acceptedParts.pop_back(); }, false},
      {"an acknowledgement twice",
       [](RecordingStatus& s, SpoolManifest&) { s.acceptedParts.back() = s.acceptedParts.front(); }, false},
      {"another part digest",
       [](RecordingStatus& s, SpoolManifest&) { s.acceptedParts.front().plaintextSHA256 = std::string(64, 'f'); },
       false},
      {"an acknowledgement of another recording",
       [](RecordingStatus& s, SpoolManifest&) { s.acceptedParts.front().recordingID = "server_recording_0002"; },
       false},
      {"another client recording", [](RecordingStatus& s, SpoolManifest&) { s.clientRecordingID = "client_0002x"; },
       false},
      {"another server recording", [](RecordingStatus& s, SpoolManifest&) { s.recordingID = "server_0002xx"; }, false},
      {"no server id in the manifest", [](RecordingStatus&, SpoolManifest& m) { m.serverRecordingID.reset(); }, false},
  };
  for (const Row& row : rows) {
    // Each row starts from a new pair, so no change leaks into the next row. The status is built
    // before the change is applied; removing the manifest's server ID therefore leaves the status
    // as it was and makes the two disagree.
    SpoolManifest manifest = manifestWithParts(3);
    RecordingStatus status = finalizedStatus(manifest);
    row.change(status, manifest);
    EXPECT_EQ(statusProvesFinalization(status, manifest, kClientID, kDigest), row.proves) << row.name;
  }
}

TEST(RecordingLifecycleRulesTest, AcknowledgementsAreTakenOnlyForTheStatusOwnRecording) {
  const SpoolManifest manifest = manifestWithParts(2);
  RecordingStatus status = finalizedStatus(manifest);
  const std::vector<SpoolAcknowledgement> taken = spoolAcknowledgements(status);
  ASSERT_EQ(taken.size(), 2u);
  // Index 1 is the part with sequence 1, whose digest is 64 times 'b'. The track, sequence, digest
  // and time are carried over, while the recording ID is checked and dropped.
  EXPECT_EQ(taken[1], (SpoolAcknowledgement{SpoolTrack::microphone, 1, std::string(64, 'b'), "2026-03-01T00:00:00Z"}));
  // One acknowledgement of another recording fails the whole call. It is not skipped, so a caller
  // cannot receive a partial list that looks complete.
  status.acceptedParts[1].recordingID = "server_recording_0002";
  EXPECT_THROW(spoolAcknowledgements(status), RecordingUploadError);
  // With no acknowledgements there is nothing to compare, so a blank status gives an empty list
  // and no exception.
  EXPECT_TRUE(spoolAcknowledgements(RecordingStatus{}).empty());
}

TEST(RecordingLifecycleRulesTest, AnUploadIsOpenUntilTheServerFinalizesIt) {
  RecordingStatus status;
  // While an upload state is present it decides the answer. The general status keeps its initial
  // value through both loops.
  for (const char* state : {"created", "accepting_parts"}) {
    status.uploadState = state;
    EXPECT_TRUE(statusShowsUploadOpen(status)) << state;
  }
  for (const char* state : {"finalized", "reuploading", "action_required"}) {
    status.uploadState = state;
    EXPECT_FALSE(statusShowsUploadOpen(status)) << state;
  }
  // Without an upload state the check falls back to the general status, where "uploading" means
  // open and "finalizing" no longer does.
  status.uploadState.reset();
  status.status = "uploading";
  EXPECT_TRUE(statusShowsUploadOpen(status));
  status.status = "finalizing";
  EXPECT_FALSE(statusShowsUploadOpen(status));
}

}  // namespace
}  // namespace lw
