// The transfer handler the builder makes for a device session, end to end: a closed recording in
// a real spool goes through the recordings client over libcurl to a fake deployment over real TLS
// on loopback, and is uploaded and finalized under the session's token.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"
#include "recording/RecordingFakes.h"
#include "records/RecordingValidators.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolLayout.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/deployment/FakeDeployment.h"
#include "upload/UploadFakes.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class ClosedRecordingTransferOverTLSTest : public SpoolStoreTest {
 protected:
  ClosedRecordingTransferOverTLSTest() {
    spool->createAdHocRecording(openManifest(), true);
    for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
      const std::vector<std::uint8_t> bytes = patternBytes(20'000, static_cast<std::uint32_t>(sequence) + 1);
      storePart(SpoolTrack::microphone, sequence, bytes);
      partDigests_.push_back(text::hexString(crypto::sha256(std::span<const std::uint8_t>(bytes))));
    }
    spool->closeManifest(kRecordingID, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:51:00Z", {}, {});
  }

  ActiveDeviceSession sessionWith(std::string token) const {
    return ActiveDeviceSession{std::move(token), clock_->wallNow() + 1h, DeploymentURL::validate(deployment_.baseURL()),
                               "device_0001",    DeploymentID{"deployment_0001"}, 2};
  }

  // A handler built for the session, with the recording registered as the deployment allows.
  std::shared_ptr<ClosedRecordingTransferHandling> configuredHandler(const ActiveDeviceSession& session) {
    std::shared_ptr<ClosedRecordingTransferHandling> handler =
        complete(context_, builder_.build(session, std::make_shared<FakeDeviceSessions>(session)));
    handler->configure(std::string(kRecordingID), 2);
    return handler;
  }

  // Hands the effect to the handler and runs until it answers, over the network.
  std::vector<ServiceEvent> handle(ClosedRecordingTransferHandling& handler, const AppEffect& effect) {
    std::vector<ServiceEvent> events;
    handler.handle(effect, [&events](ServiceEvent event) { events.push_back(std::move(event)); });
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (events.empty() && std::chrono::steady_clock::now() < giveUp) {
      context_.restart();
      context_.run_for(2ms);
    }
    return events;
  }

  // The SHA-256 of each part's plaintext, in sequence order.
  std::vector<std::string> partDigests_;
  asio::io_context context_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BlockingPool pool_{2};
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  CurlHttpTransport transport_{authority_.certificatePEM()};
  AuthenticatedClosedRecordingTransferBuilder builder_{AuthenticatedClosedRecordingTransferBuilder::Dependencies{
      .spool = makeSpool(),
      .api = std::make_shared<RecordingUploadHttpClient>(transport_),
      .fallback = makeShell(),
      .coreQueue = context_.get_executor(),
      .makeStrand = [executor = context_.get_executor()] { return makeStrand(executor); },
      .blocking = pool_.executor(),
      .sleeper = clock_.get(),
      .clock = clock_,
      .random = std::make_shared<SeededRandomSource>(3),
      .retryDue = nullptr,
  }};
};

TEST_F(ClosedRecordingTransferOverTLSTest, ABuiltHandlerUploadsUnderTheSessionsToken) {
  const ActiveDeviceSession session = sessionWith("access.token-0000");
  std::shared_ptr<ClosedRecordingTransferHandling> handler = configuredHandler(session);
  const std::string id(kRecordingID);

  EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
            std::vector<ServiceEvent>{event::UploadSucceededFor{id}});

  std::vector<std::string> sent;
  for (const RecordedRequest& request : deployment_.requests()) {
    sent.push_back(request.method + " " + request.path);
    EXPECT_EQ(request.headers.at("authorization"), "Bearer access.token-0000");
  }
  // Two parts may be in flight at once: they arrive in either order.
  std::sort(sent.begin() + 1, sent.end());
  const std::string recording = "/api/v1/desktop/recordings/recording_0001";
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /api/v1/desktop/recordings", "PUT " + recording + "/parts/microphone/0",
                                            "PUT " + recording + "/parts/microphone/1"}));
}

TEST_F(ClosedRecordingTransferOverTLSTest, ABuiltHandlerFinalizesTheUploadedRecording) {
  const ActiveDeviceSession session = sessionWith("access.token-0000");
  std::shared_ptr<ClosedRecordingTransferHandling> handler = configuredHandler(session);
  const std::string id(kRecordingID);
  ASSERT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
            std::vector<ServiceEvent>{event::UploadSucceededFor{id}});
  const std::size_t uploadRequests = deployment_.requests().size();

  EXPECT_EQ(handle(*handler, effect::FinalizeClosedRecording{id}),
            std::vector<ServiceEvent>{event::FinalizationSucceededFor{id}});

  // The status read finds both parts on the deployment, so none is sent again; the read after the
  // finalize is the one the backup's cleanup asks for.
  const std::vector<RecordedRequest> requests = deployment_.requests();
  std::vector<std::string> sent;
  for (std::size_t index = uploadRequests; index < requests.size(); ++index) {
    sent.push_back(requests[index].method + " " + requests[index].path);
    EXPECT_EQ(requests[index].headers.at("authorization"), "Bearer access.token-0000");
  }
  const std::string recording = "/api/v1/desktop/recordings/recording_0001";
  ASSERT_EQ(sent, (std::vector<std::string>{"GET " + recording, "POST " + recording + "/finalize", "GET " + recording}));

  // The finalize goes out under the key the ledger keeps for it, so that a retry replays it.
  const RecordedRequest& finalize = requests[uploadRequests + 1];
  const std::optional<RecordingDurableOperationLedger> ledger = spool->loadOperationLedger(id);
  ASSERT_TRUE(ledger);
  const std::optional<RecordingDurableOperationState> entry = ledger->entry("finalize");
  ASSERT_TRUE(entry);
  EXPECT_EQ(finalize.headers.at("idempotency-key"), entry->identity().idempotencyKey);
  EXPECT_EQ(finalize.headers.at("content-type"), "application/json");
  // Its body states the closed recording with both parts, under its canonical digest (the strict
  // decoding recomputes it).
  const RecordingFinalizeRequest body = RecordingFinalizeRequest::fromJson(json::parseStrict(finalize.body));
  EXPECT_EQ(body.endedAt, "2023-12-31T23:51:00Z");
  std::vector<std::string> parts;
  for (const RecordingPartMetadata& part : body.parts) {
    EXPECT_EQ(part.track, SpoolTrack::microphone);
    EXPECT_EQ(part.byteSize, 20'000);
    parts.push_back(std::to_string(part.sequence) + " " + part.plaintextSHA256);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"0 " + partDigests_[0], "1 " + partDigests_[1]}));
  EXPECT_TRUE(body.partialTracks.empty());
  EXPECT_TRUE(body.gaps.empty());

  // The spool records the finalization the deployment confirmed. The backup stays: the local
  // clock is years before the deployment's observation, which no cleanup may precede.
  EXPECT_EQ(spool->loadManifest(id).finalization.state, SpoolFinalizationState::finalized);
  const std::optional<RecordingRetentionSidecar> sidecar = spool->loadRetentionSidecar(id);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->finalization().state, RecordingRetentionSidecar::Finalization::State::confirmed);
  EXPECT_EQ(sidecar->finalization().canonicalFinalizeSHA256, body.finalizeSHA256);
  EXPECT_EQ(sidecar->retention().state, RecordingRetentionSidecar::Retention::State::retained);
}

TEST_F(ClosedRecordingTransferOverTLSTest, AFinalizationTheDeploymentConfirmsLetsTheBackupGo) {
  // The local clock is past the deployment's observation of the finalized recording.
  clock_->setWallNow(*records::parseRFC3339UTCTimestamp("2026-12-16T13:00:00Z"));
  const ActiveDeviceSession session = sessionWith("access.token-0000");
  std::shared_ptr<ClosedRecordingTransferHandling> handler = configuredHandler(session);
  const std::string id(kRecordingID);

  // One run uploads both parts and finalizes.
  EXPECT_EQ(handle(*handler, effect::FinalizeClosedRecording{id}),
            std::vector<ServiceEvent>{event::FinalizationSucceededFor{id}});

  const std::optional<RecordingRetentionSidecar> sidecar = spool->loadRetentionSidecar(id);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->finalization().state, RecordingRetentionSidecar::Finalization::State::confirmed);
  EXPECT_EQ(sidecar->retention().state, RecordingRetentionSidecar::Retention::State::removed);
  EXPECT_FALSE(std::filesystem::exists(folder() / spool_layout::kManifest));
}

TEST_F(ClosedRecordingTransferOverTLSTest, AHandlerForAnUnusableTokenSendsNothing) {
  const ActiveDeviceSession session = sessionWith(std::string(513, 'a'));
  std::shared_ptr<ClosedRecordingTransferHandling> handler = configuredHandler(session);
  const std::string id(kRecordingID);
  EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
            std::vector<ServiceEvent>{event::UploadAuthenticationRequiredFor{id}});
  EXPECT_TRUE(deployment_.requests().empty());
}

}  // namespace
}  // namespace lw::test
