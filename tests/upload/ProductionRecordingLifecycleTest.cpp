// The recording lifecycle over a real spool, the real coordinator and scheduler, and a recordings
// server in memory, on virtual time: create, parts, finalize and confirmation, and how a later run
// takes the work up from the spool's files after a lost answer, a retry or a killed process.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeRecordingServer.h"
#include "UploadFakes.h"
#include "core/async/Task.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/ProductionRecordingLifecycle.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Outcome = RecordingLifecycleOutcome;
using Phase = RecordingLifecyclePhase;
using Error = RecordingUploadError;

constexpr std::int64_t kParts = 4;
constexpr std::int64_t kSecondNs = 1'000'000'000;

asio::awaitable<void> runInto(std::shared_ptr<ProductionRecordingLifecycle> lifecycle, std::string recordingID,
                              std::int64_t limit, Phase phase, std::optional<Outcome>* result) {
  *result = co_await lifecycle->run(std::move(recordingID), Uuid{}, limit, phase);
}

// One process's upload side over the spool folder: its own io_context, spool handle, coordinator,
// scheduler and lifecycle. A killed process is one whose context never runs again.
struct UploadSide {
  UploadSide(const std::filesystem::path& root, std::shared_ptr<InMemoryKeychain> keychain,
             std::shared_ptr<FakeCapacity> capacity, SpoolLockRegistry& locks, ManualClock& clock,
             std::shared_ptr<RecordingUploadAPI> server) {
    auto random = std::make_shared<SystemRandomness>();
    spool = std::make_shared<EncryptedSpool>(root, std::make_shared<DataProtectionRecordingKeyStore>(keychain, random),
                                             random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
    coordinator = RecordingUploadCoordinator::make(makeStrand(context.get_executor()), std::move(server),
                                                   testSession(), sessions, clock, [] { return std::uint64_t{1}; });
    scheduler = std::make_shared<RecordingPartUploadScheduler>(makeStrand(context.get_executor()), coordinator);
    lifecycle = std::make_shared<ProductionRecordingLifecycle>(
        makeStrand(context.get_executor()), context.get_executor(), spool, coordinator, scheduler,
        std::shared_ptr<const Clock>(&clock, [](const Clock*) {}), std::make_shared<SeededRandomSource>(++seed));
  }

  // Starts a run and lets it go as far as it can without the clock moving.
  void start(Phase phase, std::optional<Outcome>* result, std::int64_t limit = 1) {
    spawnTask(context.get_executor(), runInto(lifecycle, std::string(kRecordingID), limit, phase, result));
    runReady(context);
  }
  Outcome run(Phase phase, std::int64_t limit = 1) {
    std::optional<Outcome> result;
    start(phase, &result, limit);
    if (!result) throw std::runtime_error("the run did not end");
    return *result;
  }

  static inline int seed = 0;
  asio::io_context context;
  std::shared_ptr<FakeDeviceSessions> sessions = std::make_shared<FakeDeviceSessions>(testSession());
  std::shared_ptr<EncryptedSpool> spool;
  std::shared_ptr<RecordingUploadCoordinator> coordinator;
  std::shared_ptr<RecordingPartUploadScheduler> scheduler;
  std::shared_ptr<ProductionRecordingLifecycle> lifecycle;
};

class ProductionRecordingLifecycleTest : public SpoolStoreTest {
 protected:
  ProductionRecordingLifecycleTest() {
    spool->createAdHocRecording(openManifest(), true);
    for (std::int64_t sequence = 0; sequence < kParts; ++sequence) {
      const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, sequence, kPartCodec);
      writeFileBytes(handle.destination, patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
      const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30 * kSecondNs;
      const SpoolPartTiming timing{SpoolPartTiming::Available{1, start, start + 30 * kSecondNs, 480'000}};
      spool->commitPart(handle, sequence * 30'000, 30'000, timing);
    }
    spool->closeManifest(kRecordingID, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:52:00Z", {},
                         {});
  }

  std::unique_ptr<UploadSide> side() {
    return std::make_unique<UploadSide>(root(), keychain, capacity, locks, clock, server);
  }

  std::optional<RecordingRetentionSidecar> sidecar() { return spool->loadRetentionSidecar(kRecordingID); }
  std::optional<RecordingDurableOperationState> entry(const std::string& operation) {
    const auto ledger = spool->loadOperationLedger(kRecordingID);
    return ledger ? ledger->entry(operation) : std::nullopt;
  }
  std::vector<std::string> keysOf(const std::string& kind) const {
    std::vector<std::string> keys;
    for (const ServerRequest& request : server->requestsOf(kind)) keys.push_back(request.idempotencyKey);
    return keys;
  }
  std::vector<std::int64_t> uploadedSequences() const {
    std::vector<std::int64_t> sequences;
    for (const ServerRequest& request : server->requestsOf("part")) sequences.push_back(request.sequence);
    return sequences;
  }

  ManualClock clock;
  std::shared_ptr<FakeRecordingServer> server = std::make_shared<FakeRecordingServer>(clock);
};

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
  const std::string firstPart = partIdempotencyKey(SpoolTrack::microphone, 0, spool->loadManifest(kRecordingID).parts[0].plaintextSHA256);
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
