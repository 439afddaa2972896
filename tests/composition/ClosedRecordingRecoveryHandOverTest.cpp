#include "composition/ClosedRecordingRecoveryHandOver.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/DeviceSessionProviding.h"
#include "core/async/Task.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/RecordingFakes.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using test::runReady;

ActiveDeviceSession sessionOf(std::string deviceID, std::int64_t protocolVersion = 2) {
  return ActiveDeviceSession{"access.token-0000", WallDate{} + std::chrono::hours(24 * 365 * 60),
                             DeploymentURL::validate("https://deployment.example/"), std::move(deviceID),
                             DeploymentID{"deployment-01"}, protocolVersion};
}

class CachedSessions final : public DeviceSessionProviding {
 public:
  std::optional<ActiveDeviceSession> cached = sessionOf("device-0001");
  int refreshes = 0;

  asio::awaitable<ActiveDeviceSession> session(double, std::optional<std::string>) override {
    ++refreshes;
    throw std::runtime_error("no refresh here");
  }
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override { co_return cached; }
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override { co_return 1; }
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }
};

class FixedBuilder final : public AuthenticatedClosedRecordingTransferBuilding {
 public:
  std::shared_ptr<test::FakeTransfer> transfer = std::make_shared<test::FakeTransfer>();
  asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession, std::shared_ptr<DeviceSessionProviding>) override {
    co_return transfer;
  }
};

// Fails every finalization it is handed, as the shell handler does.
class FailingFallback final : public AppEffectHandling {
 public:
  void handle(const AppEffect& effect, const ServiceEventSender& send) override {
    if (const auto* finalize = effect.getIf<effect::FinalizeClosedRecording>()) {
      send(event::FinalizationFailedFor{finalize->recordingID});
    }
  }
};

class ClosedRecordingRecoveryHandOverTest : public test::SpoolStoreTest {
 protected:
  ClosedRecordingRecoveryHandOverTest() {
    // 90 seconds and 30 seconds of closed recordings, an unpaired one, and one still open.
    record("rec-long-000001", 3, "device-0001", true);
    record("rec-short-00001", 1, "device-0001", true);
    record("rec-unpaired-01", 3, std::string(kUnpairedDeviceID), true);
    record("rec-otherdev-01", 3, "device-0002", true);
    record("rec-open-000001", 3, "device-0001", false);
  }

  void record(const std::string& id, std::int64_t parts, const std::string& deviceID, bool closed) {
    SpoolManifest manifest = openManifest(id);
    manifest.deviceID = deviceID;
    if (deviceID == kUnpairedDeviceID) manifest.deploymentID = std::string(kUnpairedDeploymentID);
    spool->createAdHocRecording(manifest, false);
    for (std::int64_t sequence = 0; sequence < parts; ++sequence) {
      storePart(SpoolTrack::microphone, sequence, std::vector<std::uint8_t>(500, 7), id);
    }
    if (closed) spool->closeManifest(id, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
  }

  std::vector<ServiceEvent> run(const AppEffect& effect) {
    ClosedRecordingRecoveryHandOver handOver({
        .spool = sharedSpool,
        .blocking = context.get_executor(),
        .sessions = sessions,
        .transferOwner = owner,
        .builder = builder,
        .fallback = std::make_shared<FailingFallback>(),
        .clock = clock,
        .shortRecordingRule = {},
        .afterDiscard = [this](const ServiceEventSender&) { ++refreshes; },
        .forward = [this](const AppEffect& forwarded, const ServiceEventSender&) { this->forwarded.push_back(forwarded); },
    });
    std::vector<ServiceEvent> sent;
    spawnTask(context.get_executor(), handOver.run(effect, [&](ServiceEvent event) { sent.push_back(std::move(event)); }));
    runReady(context);
    return sent;
  }

  asio::io_context context;
  std::shared_ptr<EncryptedSpool> sharedSpool = makeSpool();
  std::shared_ptr<CachedSessions> sessions = std::make_shared<CachedSessions>();
  std::shared_ptr<FixedBuilder> builder = std::make_shared<FixedBuilder>();
  std::shared_ptr<DeferredClosedRecordingTransferOwner> owner =
      DeferredClosedRecordingTransferOwner::make(context.get_executor(), std::make_shared<FailingFallback>());
  std::shared_ptr<test::ManualClock> clock =
      std::make_shared<test::ManualClock>(ContinuousInstant{}, std::chrono::sys_days{std::chrono::March / 2 / 2026});
  std::vector<AppEffect> forwarded;
  int refreshes = 0;
};

// What the checks refuse never reaches the transfer: a short recording is discarded, an unknown
// or unfinished one is blocked, one without a usable session needs authentication, one of
// another device is a mismatch. A refused finalization is failed by the fallback.
TEST_F(ClosedRecordingRecoveryHandOverTest, RefusesWhatItsChecksRefuse) {
  struct Row {
    std::string name;
    AppEffect effect;
    std::optional<ActiveDeviceSession> session;
    std::vector<ServiceEvent> expected;
  };
  const auto upload = [](std::string id) { return AppEffect{effect::UploadClosedRecording{std::move(id)}}; };
  const auto finalize = [](std::string id) { return AppEffect{effect::FinalizeClosedRecording{std::move(id)}}; };
  const std::vector<Row> rows = {
      {"short recording", upload("rec-short-00001"), sessionOf("device-0001"),
       {event::QueuedRecordingDiscarded{"rec-short-00001"}}},
      {"unknown recording", upload("rec-unknown-001"), sessionOf("device-0001"),
       {event::UploadPreflightFailedFor{"rec-unknown-001", "recovery_blocked"}}},
      {"unknown recording, finalize", finalize("rec-unknown-001"), sessionOf("device-0001"),
       {event::FinalizationFailedFor{"rec-unknown-001"}}},
      {"manifest without an end", upload("rec-open-000001"), sessionOf("device-0001"),
       {event::UploadPreflightFailedFor{"rec-open-000001", "recovery_blocked"}}},
      {"no session", upload("rec-long-000001"), std::nullopt,
       {event::ClosedRecordingDurationKnown{"rec-long-000001", 90},
        event::UploadAuthenticationRequiredFor{"rec-long-000001"}}},
      {"no session, finalize", finalize("rec-long-000001"), std::nullopt,
       {event::ClosedRecordingDurationKnown{"rec-long-000001", 90},
        event::FinalizationAuthenticationRequiredFor{"rec-long-000001"}}},
      {"session of another protocol", upload("rec-long-000001"), sessionOf("device-0001", 1),
       {event::ClosedRecordingDurationKnown{"rec-long-000001", 90},
        event::UploadAuthenticationRequiredFor{"rec-long-000001"}}},
      {"another device", upload("rec-otherdev-01"), sessionOf("device-0001"),
       {event::ClosedRecordingDurationKnown{"rec-otherdev-01", 90},
        event::UploadPreflightFailedFor{"rec-otherdev-01", "recording_identity_mismatch"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sessions->cached = row.session;
    EXPECT_EQ(run(row.effect), row.expected);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_FALSE(owner->installed().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(folder("rec-short-00001")));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(sessions->refreshes, 0);
}

// An admitted recording gets a transfer for the session, one part upload at a time (also one
// closed in this run with another limit), before the effect is passed on; one made before pairing
// is bound to the session's device first.
TEST_F(ClosedRecordingRecoveryHandOverTest, HandsOverAnAdmittedRecordingToTheSessionsTransfer) {
  struct Row {
    std::string id;
    std::optional<std::int64_t> closedWith;
  };
  for (const Row& row : {Row{"rec-long-000001", 3}, Row{"rec-unpaired-01", std::nullopt}}) {
    const std::string& id = row.id;
    SCOPED_TRACE(id);
    if (row.closedWith) owner->configure(id, *row.closedWith);
    forwarded.clear();
    const std::vector<ServiceEvent> expected{event::ClosedRecordingDurationKnown{id, 90}};
    EXPECT_EQ(run(effect::UploadClosedRecording{id}), expected);
    EXPECT_EQ(forwarded, std::vector<AppEffect>{effect::UploadClosedRecording{id}});
    ASSERT_TRUE(owner->installed().has_value());
    EXPECT_EQ(owner->configurations().at(id), 1);
    ASSERT_FALSE(builder->transfer->configured.empty());
    EXPECT_EQ(builder->transfer->configured.back(), (std::pair<std::string, std::int64_t>{id, 1}));
    const SpoolManifest manifest = sharedSpool->loadManifest(id);
    EXPECT_EQ(manifest.deviceID, "device-0001");
    EXPECT_EQ(manifest.deploymentID, "deployment-01");
  }
}

}  // namespace
}  // namespace lw
