// The recording lifecycle over a real spool, the real coordinator and scheduler, and a recordings
// server in memory, on virtual time: create, parts, finalize and confirmation, and how a later run
// takes the work up from the spool's files after a lost answer, a retry or a killed process.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LifecycleFixture.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Error = RecordingUploadError;

using ProductionRecordingLifecycleTest = LifecycleTest;

TEST_F(ProductionRecordingLifecycleTest, UploadsFinalizesConfirmsAndRemovesTheBackupOnAFreshNoStoreRead) {
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::partsAccepted);
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);

  EXPECT_EQ(server->recordingsMade, 1);
  EXPECT_EQ(server->requestsOf("finalize").size(), 1u);
  ASSERT_NO_THROW(sidecar());
  ASSERT_TRUE(sidecar());
  EXPECT_EQ(sidecar()->finalization().state, RecordingRetentionSidecar::Finalization::State::confirmed);
  EXPECT_EQ(sidecar()->retention().state, RecordingRetentionSidecar::Retention::State::removed);
  EXPECT_FALSE(std::filesystem::exists(folder() / "microphone")) << "the backup's media went";
}

TEST_F(ProductionRecordingLifecycleTest, WithoutAFreshNoStoreReadTheConfirmedBackupIsRetained) {
  server->noStore = false;
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  ASSERT_TRUE(sidecar());
  EXPECT_EQ(sidecar()->transfer().state, RecordingRetentionSidecar::Transfer::State::finalizedBackupRetained);
  EXPECT_EQ(sidecar()->retention().state, RecordingRetentionSidecar::Retention::State::retained);
  EXPECT_NO_THROW(spool->streamDecryptedPart(kRecordingID, SpoolTrack::microphone, 0, [](auto) {}));

  // A later run finds the retained finalization recorded and asks the server nothing.
  const std::size_t before = server->requests.size();
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  EXPECT_EQ(server->requests.size(), before);
}

TEST_F(ProductionRecordingLifecycleTest, AfterAKillARestartReadsOnceAndUploadsOnlyWhatTheServerLacks) {
  server->holdSequence = 2;
  auto first = side();
  std::optional<Outcome> abandoned;
  first->start(Phase::uploadMissingParts, &abandoned);
  ASSERT_TRUE(server->holding()) << "parts 0 and 1 acknowledged, part 2 in flight";
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{0, 1, 2}));
  const std::string keyOfPart2 = server->requestsOf("part").back().idempotencyKey;
  // The process dies: its context does not run again while the next one works.
  server->requests.clear();

  auto second = side();
  EXPECT_EQ(second->run(Phase::uploadMissingParts), Outcome::partsAccepted);
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(server->requestsOf("read").size(), 1u);
  EXPECT_TRUE(server->requestsOf("create").empty());
  EXPECT_EQ(server->recordingsMade, 1);
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(server->requestsOf("part").front().idempotencyKey, keyOfPart2);
  EXPECT_EQ(acceptedPartCount(spool->loadManifest(kRecordingID)), kParts);

  // The abandoned run is let go to its end, so that the test leaves nothing in flight.
  server->releaseHeld();
  runReady(first->context);
}

TEST_F(ProductionRecordingLifecycleTest, ALostCreateAnswerIsRetriedAfterItsTimeUnderTheSameKey) {
  // Within a second, so that the retry time (written to whole seconds) lies ahead.
  clock.advance(700ms);
  server->scripts["create"] = {failWith(Error::UnknownOutcome{}, true)};
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::retryScheduled);
  ASSERT_TRUE(entry("create") && entry("create")->retryNotBefore());
  EXPECT_EQ(sidecar()->transfer().state, RecordingRetentionSidecar::Transfer::State::localOnly);

  // Before its time nothing is sent.
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::retryScheduled);
  EXPECT_EQ(server->requestsOf("create").size(), 1u);

  clock.advance(2s);
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::partsAccepted);
  const std::vector<std::string> keys = keysOf("create");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(server->recordingsMade, 1);
}

TEST_F(ProductionRecordingLifecycleTest, ALostFinalizeAnswerIsConfirmedByReadingTheStatus) {
  server->scripts["finalize"] = {failWith(Error::UnknownOutcome{}, true)};
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::retryScheduled);
  ASSERT_TRUE(sidecar());
  EXPECT_EQ(sidecar()->finalization().state, RecordingRetentionSidecar::Finalization::State::unknownOutcome);

  clock.advance(2s);
  server->requests.clear();
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  EXPECT_TRUE(server->requestsOf("finalize").empty());
  EXPECT_EQ(sidecar()->finalization().state, RecordingRetentionSidecar::Finalization::State::confirmed);
}

TEST_F(ProductionRecordingLifecycleTest, AFinalizeThatNeverLandedIsSentAgainUnderTheSameKey) {
  for (int i = 0; i < 3; ++i) server->scripts["finalize"].push_back(failWith(Error::Retryable{std::nullopt}));
  auto upload = side();
  std::optional<Outcome> first;
  upload->start(Phase::finalizeAfterUpload, &first);
  // The in-place waits of the coordinator.
  for (int i = 0; i < 2 && !first; ++i) {
    clock.advance(2s);
    runReady(upload->context);
  }
  ASSERT_EQ(first, Outcome::retryScheduled);
  EXPECT_EQ(sidecar()->finalization().state, RecordingRetentionSidecar::Finalization::State::unknownOutcome);

  clock.advance(3s);
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  const std::vector<std::string> keys = keysOf("finalize");
  ASSERT_EQ(keys.size(), 4u);
  for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
}

TEST_F(ProductionRecordingLifecycleTest, ACancelledPartUploadRecordsNothingThatBlocksTheRecording) {
  server->scripts["part"] = {failWith(Error::Cancelled{})};
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  const auto ledger = spool->loadOperationLedger(kRecordingID);
  ASSERT_TRUE(ledger);
  for (const RecordingDurableOperationState& kept : ledger->entries()) {
    EXPECT_EQ(kept.actionRequiredCode(), std::nullopt) << kept.identity().operation;
  }
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::partsAccepted);
}

TEST_F(ProductionRecordingLifecycleTest, APartThatFailsForGoodIsRecordedForSomeoneToLookAt) {
  server->scripts["part"] = {failWith(Error::Rejected{})};
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  ASSERT_TRUE(entry("finalize"));
  EXPECT_EQ(entry("finalize")->actionRequiredCode(), std::string(kUploadTerminalCode));
  server->requests.clear();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  EXPECT_TRUE(server->requests.empty());
}

TEST_F(ProductionRecordingLifecycleTest, AnUnreadablePartIsAnActionForTheUserBeforeAnyUpload) {
  // The recording key is gone: no part of it can be read any more.
  ASSERT_TRUE(keychain->deleteItem(kRecordingKeyService, kRecordingID));
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  EXPECT_TRUE(server->requestsOf("part").empty());
  const std::string firstPart =
      partIdempotencyKey(SpoolTrack::microphone, 0, spool->loadManifest(kRecordingID).parts[0].plaintextSHA256);
  ASSERT_TRUE(entry(firstPart));
  EXPECT_EQ(entry(firstPart)->actionRequiredCode(), std::string(kUnreadableLocalPartCode));

  // Every later run stops before asking the server anything.
  server->requests.clear();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  EXPECT_TRUE(server->requests.empty());
}

TEST_F(ProductionRecordingLifecycleTest, RunsOfOneRecordingShareOrFollowOneAnother) {
  server->holdSequence = 0;
  auto upload = side();
  std::optional<Outcome> a;
  std::optional<Outcome> b;
  std::optional<Outcome> finalize;
  upload->start(Phase::uploadMissingParts, &a);
  upload->start(Phase::uploadMissingParts, &b);
  upload->start(Phase::finalizeAfterUpload, &finalize);
  ASSERT_TRUE(server->holding());
  EXPECT_EQ(server->requestsOf("create").size(), 1u);
  EXPECT_TRUE(server->requestsOf("finalize").empty());
  // The held part goes through: both upload runs get the one transfer's outcome, and only then
  // does the finalize run begin, on its own.
  server->releaseHeld();
  runReady(upload->context);
  EXPECT_EQ(a, Outcome::partsAccepted);
  EXPECT_EQ(b, Outcome::partsAccepted);
  EXPECT_EQ(finalize, Outcome::finalizedBackupRetained);
  EXPECT_EQ(server->requestsOf("create").size(), 1u);
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(server->requestsOf("finalize").size(), 1u);
}

TEST_F(ProductionRecordingLifecycleTest, ALimitBelowOneTouchesNothing) {
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts, 0), Outcome::actionRequired);
  EXPECT_TRUE(server->requests.empty());
  EXPECT_FALSE(sidecar());
}

}  // namespace
}  // namespace lw::test
