#pragma once

// A closed recording of four parts in a real spool, a recordings server in memory and virtual
// time, and the upload side of one process over them: what the lifecycle's tests share.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

using Outcome = RecordingLifecycleOutcome;
using Phase = RecordingLifecyclePhase;

constexpr std::int64_t kParts = 4;
constexpr std::int64_t kSecondNs = 1'000'000'000;

inline asio::awaitable<void> runInto(std::shared_ptr<ProductionRecordingLifecycle> lifecycle, std::string recordingID,
                                     std::int64_t limit, Phase phase, std::optional<Outcome>* result) {
  *result = co_await lifecycle->run(std::move(recordingID), Uuid{}, limit, phase);
}

// One process's upload side over the spool folder: its own io_context, spool handle, coordinator,
// scheduler and lifecycle. A killed process is one whose context never runs again.
struct UploadSide {
  UploadSide(const std::filesystem::path& root, std::shared_ptr<Keychain> keychain,
             std::shared_ptr<FakeCapacity> capacity, SpoolLockRegistry& locks, ManualClock& clock,
             std::shared_ptr<RecordingUploadAPI> server) {
    auto random = std::make_shared<SystemRandomness>();
    spool = std::make_shared<EncryptedSpool>(root, std::make_shared<SecretServiceRecordingKeyStore>(keychain, random),
                                             random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
    coordinator = RecordingUploadCoordinator::make(makeStrand(context.get_executor()), std::move(server), testSession(),
                                                   sessions, clock, [] { return std::uint64_t{1}; });
    scheduler = std::make_shared<RecordingPartUploadScheduler>(makeStrand(context.get_executor()), coordinator);
    lifecycle = std::make_shared<ProductionRecordingLifecycle>(
        makeStrand(context.get_executor()), context.get_executor(), spool, coordinator, scheduler,
        std::shared_ptr<const Clock>(&clock, [](const Clock*) {}), std::make_shared<SeededRandomSource>(++seed));
  }

  // Starts a run and lets it go as far as it can without the clock moving.
  void start(Phase phase, std::optional<Outcome>* result, std::int64_t limit = 1,
             std::string_view recordingID = kRecordingID) {
    spawnTask(context.get_executor(), runInto(lifecycle, std::string(recordingID), limit, phase, result));
    runReady(context);
  }
  Outcome run(Phase phase, std::int64_t limit = 1, std::string_view recordingID = kRecordingID) {
    std::optional<Outcome> result;
    start(phase, &result, limit, recordingID);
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

class LifecycleTest : public SpoolStoreTest {
 protected:
  LifecycleTest() { record(openManifest(), kParts, true, true); }

  // A recording of `parts` parts of 30 seconds each, closed when `close` says so.
  void record(const SpoolManifest& manifest, std::int64_t parts, bool keepAnyLength, bool close,
              std::size_t partBytes = 2'000) {
    const std::string& id = manifest.clientRecordingID;
    spool->createAdHocRecording(manifest, keepAnyLength);
    for (std::int64_t sequence = 0; sequence < parts; ++sequence) {
      const SpoolPrivatePartFile handle = spool->reservePart(id, SpoolTrack::microphone, sequence, kPartCodec);
      writeFileBytes(handle.destination, patternBytes(partBytes, static_cast<std::uint32_t>(sequence) + 1));
      const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30 * kSecondNs;
      const SpoolPartTiming timing{SpoolPartTiming::Available{1, start, start + 30 * kSecondNs, 480'000}};
      spool->commitPart(handle, sequence * 30'000, 30'000, timing);
    }
    if (close) spool->closeManifest(id, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:52:00Z", {}, {});
  }

  std::unique_ptr<UploadSide> side() {
    return std::make_unique<UploadSide>(root(), keychain, capacity, locks, clock, server);
  }

  std::optional<RecordingRetentionSidecar> sidecar(std::string_view id = kRecordingID) {
    return spool->loadRetentionSidecar(id);
  }
  std::optional<RecordingDurableOperationState> entry(const std::string& operation,
                                                      std::string_view id = kRecordingID) {
    const auto ledger = spool->loadOperationLedger(id);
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

}  // namespace lw::test
