// The recording lifecycle over a real spool, the real coordinator and scheduler, and a recordings
// server in memory, on virtual time: create, parts, finalize and confirmation, and how a later run
// takes the work up from the spool's files after a lost answer, a retry or a killed process.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <stdexcept>

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <deque>
#include <filesystem>

#include "LifecycleFixture.h"
#include "spool/SpoolLayout.h"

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

// A keyring that cannot answer (locked, its prompt unanswered, no provider) says nothing about
// the recording: the run waits for the keyring, which is no failure and records no action, and
// the run after the keyring answers again uploads and finalizes it, whenever it comes (the
// keyring's unlocking starts it, or the user's Retry). Whether it stopped
// answering before the parts were looked at or while they were being sent.
TEST_F(ProductionRecordingLifecycleTest, AKeyringThatDoesNotAnswerPutsTheRunOffAndTheNextRunFinishesIt) {
  using Transfer = RecordingRetentionSidecar::Transfer::State;
  const struct {
    const char* name;
    bool lockedFromTheStart;
  } cases[] = {{"locked before the run", true}, {"locked once the parts were looked at", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("rec-keyring-") + (c.lockedFromTheStart ? "before" : "during");
    record(openManifest(id), kParts, true, true);
    server = std::make_shared<FakeRecordingServer>(clock);
    server->readsBodies = true;
    if (c.lockedFromTheStart) {
      keychain->setAnswering(false);
    } else {
      server->onPart = [this](std::int64_t) { keychain->setAnswering(false); };
    }
    auto upload = side();
    EXPECT_EQ(upload->run(Phase::finalizeAfterUpload, 1, id), Outcome::awaitingKeychain);
    keychain->setAnswering(true);
    server->onPart = nullptr;
    EXPECT_TRUE(server->bodies.empty());
    ASSERT_TRUE(sidecar(id));
    EXPECT_EQ(sidecar(id)->transfer().state, Transfer::retryScheduled);
    EXPECT_TRUE(sidecar(id)->transfer().retryAfter.has_value());
    const auto ledger = spool->loadOperationLedger(id);
    ASSERT_TRUE(ledger);
    for (const RecordingDurableOperationState& recorded : ledger->entries()) {
      EXPECT_EQ(recorded.actionRequiredCode(), std::nullopt) << recorded.identity().operation;
    }

    // Unlocked: the next run takes it to the end at once, with no retry time to wait for.
    EXPECT_EQ(upload->run(Phase::finalizeAfterUpload, 1, id), Outcome::finalizedBackupRetained);
    EXPECT_EQ(server->bodies.size(), static_cast<std::size_t>(kParts));
    EXPECT_EQ(server->requestsOf("finalize").size(), 1u);
    EXPECT_EQ(sidecar(id)->finalization().state, RecordingRetentionSidecar::Finalization::State::confirmed);
  }
}

// A part an earlier run left to be tried again (its key held by the keyring, here) goes before the
// recording's other parts, not after every one of them.
TEST_F(ProductionRecordingLifecycleTest, APartLeftWaitingGoesBeforeTheOthers) {
  const SpoolManifest manifest = spool->loadManifest(kRecordingID);
  const std::string waited = partIdempotencyKey(SpoolTrack::microphone, 2, manifest.parts[2].plaintextSHA256);
  SeededRandomSource random(7);
  const RecordingOperationIdentity identity = RecordingDurableOperationLedger::identity(
      std::string(kRecordingID), waited, spool->loadOperationLedger(kRecordingID), random);
  spool->upsertOperationLedgerEntry(
      RecordingDurableOperationState::validated(identity, retryAfterTimestamp(0, clock.wallNow()), {}), kRecordingID);
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::partsAccepted);
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{2, 0, 1, 3}));
}

// The bytes this process has read from files so far, as the kernel counts them.
std::int64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::int64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

std::filesystem::path partFile(const std::filesystem::path& folder, std::int64_t sequence) {
  return folder / spool_layout::trackFolderName(SpoolTrack::microphone) / spool_layout::partFileName(sequence);
}

TEST_F(ProductionRecordingLifecycleTest, AnUploadReadsItsPartThroughOnce) {
  // One large part, so that a second pass over it stands out from every other read of the run.
  const std::string id = "rec-large-part-0001";
  constexpr std::size_t kPartBytes = 6'000'000;
  record(openManifest(id), 1, true, true, kPartBytes);
  const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(partFile(folder(id), 0)));
  server->readsBodies = true;
  auto upload = side();
  const std::int64_t before = bytesReadByThisProcess();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts, 1, id), Outcome::partsAccepted);
  const std::int64_t passes = (bytesReadByThisProcess() - before) / fileBytes;
  EXPECT_EQ(passes, 1);
  const std::vector<std::uint8_t> plaintext = patternBytes(kPartBytes, 1);
  EXPECT_EQ(server->bodies[0], std::string(plaintext.begin(), plaintext.end()));
}

TEST_F(ProductionRecordingLifecycleTest, APartThatStopsDecryptingWhileItIsSentIsAnActionForTheUser) {
  // The file is changed after it was stored: its header still opens, its one chunk no longer does.
  {
    const std::filesystem::path file = partFile(folder(), 1);
    std::fstream stored(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto place = static_cast<std::streamoff>(std::filesystem::file_size(file)) - 40;
    stored.seekg(place);
    const int original = stored.get();
    stored.seekp(place);
    stored.put(static_cast<char>(original ^ 0x01));
  }
  server->readsBodies = true;
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  EXPECT_FALSE(server->bodies.contains(1));
  const std::string secondPart =
      partIdempotencyKey(SpoolTrack::microphone, 1, spool->loadManifest(kRecordingID).parts[1].plaintextSHA256);
  ASSERT_TRUE(entry(secondPart));
  EXPECT_EQ(entry(secondPart)->actionRequiredCode(), std::string(kUnreadableLocalPartCode));

  // It is not retried: every later run stops before asking the server anything.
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

// A finalize the server answers with an action (409 and a code): the sidecar records the action
// and the digest; the ledger's finalize entry takes the code when the ledger's rules allow it,
// which stops every later run before any request. A code the ledger cannot hold is not kept, and
// the next run finalizes again.
TEST_F(ProductionRecordingLifecycleTest, AFinalizeThatNeedsActionKeepsItsCodeWhereTheLedgerTakesIt) {
  using Transfer = RecordingRetentionSidecar::Transfer::State;
  using Finalization = RecordingRetentionSidecar::Finalization::State;
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> kept;
    Outcome next;
  };
  const std::vector<Case> cases = {
      {"a code", "digest_conflict", "digest_conflict", Outcome::actionRequired},
      {"a code of 129 characters", std::string(129, 'c'), std::nullopt, Outcome::finalizedBackupRetained},
      {"a code with a space", "digest conflict", std::nullopt, Outcome::finalizedBackupRetained},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-action-" + std::to_string(++number) + "-abcdef";
    record(openManifest(id), kParts, true, true);
    server = std::make_shared<FakeRecordingServer>(clock);
    server->scripts["finalize"] = {failWith(Error::ActionRequired{c.code})};
    auto upload = side();
    EXPECT_EQ(upload->run(Phase::finalizeAfterUpload, 1, id), Outcome::actionRequired);
    const auto recorded = sidecar(id);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->transfer().state, Transfer::finalizationActionRequired);
    EXPECT_EQ(recorded->finalization().state, Finalization::actionRequired);
    EXPECT_EQ(recorded->finalization().canonicalFinalizeSHA256, canonicalFinalizeDigest(spool->loadManifest(id)));
    ASSERT_TRUE(entry("finalize", id)) << "the entry written before the request is gone";
    EXPECT_EQ(entry("finalize", id)->actionRequiredCode(), c.kept);

    server->requests.clear();
    EXPECT_EQ(upload->run(Phase::finalizeAfterUpload, 1, id), c.next);
    EXPECT_EQ(server->requestsOf("finalize").empty(), c.kept.has_value());
  }
}

// Rewrites the first `from` in the recording's manifest file as `to`, as a record no operation of
// the spool writes (another version's, or one edited by hand) would hold it.
void editManifest(const std::filesystem::path& folder, const std::string& from, const std::string& to) {
  const std::filesystem::path manifestFile = folder / "manifest.json";
  const std::vector<std::uint8_t> bytes = readFileBytes(manifestFile);
  std::string text(bytes.begin(), bytes.end());
  const std::size_t found = text.find(from);
  ASSERT_NE(found, std::string::npos) << from;
  text.replace(found, from.size(), to);
  writeFileBytes(manifestFile, std::vector<std::uint8_t>(text.begin(), text.end()));
  std::filesystem::permissions(manifestFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A part the server did not accept (a conflict it reported) holds the finalize back in either
// phase, however often the recording is run; the other parts go up.
TEST_F(ProductionRecordingLifecycleTest, APartTheServerDidNotAcceptHoldsTheFinalizeBack) {
  editManifest(folder(), R"("status":"closed")", R"("status":"conflict")");
  ASSERT_EQ(spool->loadManifest(kRecordingID).parts[0].status, SpoolPartStatus::conflict);

  auto upload = side();
  for (const Phase phase : {Phase::uploadMissingParts, Phase::finalizeAfterUpload, Phase::finalizeAfterUpload}) {
    EXPECT_EQ(upload->run(phase), Outcome::retryScheduled);
  }
  EXPECT_EQ(uploadedSequences(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(server->requestsOf("finalize").empty());
  EXPECT_FALSE(entry("finalize"));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts[0].status, SpoolPartStatus::conflict);
}

// A finalize whose retry time lies ahead is neither sent nor prepared for; once the time has
// come it goes out under the key the ledger holds.
TEST_F(ProductionRecordingLifecycleTest, AFinalizeIsHeldBackUntilItsRetryTime) {
  auto upload = side();
  ASSERT_EQ(upload->run(Phase::uploadMissingParts), Outcome::partsAccepted);
  const RecordingOperationIdentity identity{std::string(kRecordingID), "finalize", "finalize-key-0123456789abcdef"};
  const std::string now = text::formatRfc3339Seconds(clock.wallNow());
  spool->upsertOperationLedgerEntry(
      RecordingDurableOperationState::validated(identity, text::formatRfc3339Seconds(clock.wallNow() + 1h), std::nullopt),
      kRecordingID);
  const auto before = sidecar();

  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::retryScheduled);
  EXPECT_TRUE(server->requestsOf("finalize").empty());
  EXPECT_EQ(sidecar(), before) << "the finalize was prepared for";

  // Due at this very second: it goes.
  spool->upsertOperationLedgerEntry(RecordingDurableOperationState::validated(identity, now, std::nullopt),
                                    kRecordingID);
  EXPECT_EQ(upload->run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  EXPECT_EQ(keysOf("finalize"), std::vector<std::string>{identity.idempotencyKey});
}

// Recordings the chain must never upload stop at its gates before any request: one not closed,
// one the short-recording rule removes, and one made without a paired device.
TEST_F(ProductionRecordingLifecycleTest, RecordingsThatMayNotBeUploadedStopBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string id;
    bool unpaired;
    std::int64_t parts;
    bool keepAnyLength;
    bool closed;
    bool removed;  // by the short-recording rule
  };
  const std::vector<Case> cases = {
      {"not closed", "rec-open-0001", false, 2, true, false, false},
      {"shorter than a minute", "rec-short-0001", false, 1, false, true, true},
      {"made without a paired device", "rec-unpaired-0001", true, 2, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolManifest manifest = openManifest(c.id);
    if (c.unpaired) {
      manifest.deviceID = std::string(kUnpairedDeviceID);
      manifest.deploymentID = std::string(kUnpairedDeploymentID);
    }
    record(manifest, c.parts, c.keepAnyLength, c.closed);
    server->requests.clear();
    auto upload = side();
    EXPECT_EQ(upload->run(Phase::uploadMissingParts, 1, c.id), Outcome::actionRequired);
    EXPECT_TRUE(server->requests.empty());
    EXPECT_EQ(std::filesystem::exists(folder(c.id)), !c.removed);
    if (!c.removed) {
      EXPECT_FALSE(sidecar(c.id));
    }
  }
}

// A recording tied to a meeting is created on the server by the associated capture, never here:
// without its server recording it needs action, and nothing is asked of the server.
TEST_F(ProductionRecordingLifecycleTest, AnAssociatedRecordingWithoutItsServerRecordingIsNotCreatedHere) {
  const std::string association = R"("association":{"capture_claim_id":"claim-0001","meeting_id":"meeting-0001"},)";
  editManifest(folder(), "{", "{" + association);
  ASSERT_TRUE(spool->loadManifest(kRecordingID).association);
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts), Outcome::actionRequired);
  EXPECT_TRUE(server->requests.empty());
  EXPECT_FALSE(sidecar());
}

// One part's upload must be retried and another's needs action, in either order: the action wins.
// The retried part's ledger entry takes the code, due at once; the sidecar says retry now; every
// later run stops before any request.
TEST_F(ProductionRecordingLifecycleTest, APartRetryBesideAPartActionIsRecordedAsTheAction) {
  using Transfer = RecordingRetentionSidecar::Transfer::State;
  struct Case {
    const char* name;
    std::int64_t retried;  // the other of parts 0 and 1 needs action
  };
  const std::vector<Case> cases = {{"the retry first", 0}, {"the action first", 1}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "rec-parts-" + std::to_string(++number) + "-abcdef";
    record(openManifest(id), kParts, true, true);
    server = std::make_shared<FakeRecordingServer>(clock);
    const ServerScript retry = failWith(Error::UnknownOutcome{});
    const ServerScript action = failWith(Error::ActionRequired{"part_conflict"});
    server->scripts["part"] = c.retried == 0 ? std::deque{retry, action} : std::deque{action, retry};
    auto upload = side();
    EXPECT_EQ(upload->run(Phase::uploadMissingParts, 1, id), Outcome::actionRequired);

    const std::string now = text::formatRfc3339Seconds(clock.wallNow());
    const SpoolManifest manifest = spool->loadManifest(id);
    const auto& retriedPart = manifest.parts[static_cast<std::size_t>(c.retried)];
    const auto kept = entry(partIdempotencyKey(SpoolTrack::microphone, c.retried, retriedPart.plaintextSHA256), id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->actionRequiredCode(), "part_conflict");
    EXPECT_EQ(kept->retryNotBefore(), now);
    const auto recorded = sidecar(id);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->transfer().state, Transfer::retryScheduled);
    EXPECT_EQ(recorded->transfer().retryAfter, now);
    EXPECT_EQ(acceptedPartCount(manifest), 2);

    server->requests.clear();
    EXPECT_EQ(upload->run(Phase::uploadMissingParts, 1, id), Outcome::actionRequired);
    EXPECT_TRUE(server->requests.empty());
  }
}

TEST_F(ProductionRecordingLifecycleTest, ALimitBelowOneTouchesNothing) {
  auto upload = side();
  EXPECT_EQ(upload->run(Phase::uploadMissingParts, 0), Outcome::actionRequired);
  EXPECT_TRUE(server->requests.empty());
  EXPECT_FALSE(sidecar());
}

}  // namespace
}  // namespace lw::test
