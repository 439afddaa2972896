// The transfer handler the builder makes for a device session, end to end: a closed recording in
// a real spool goes through the recordings client over libcurl to a fake deployment over real TLS
// on loopback, and is uploaded under the session's token.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "recording/RecordingFakes.h"
#include "recording/URLSessionAuthenticatedClosedRecordingTransferBuilder.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/deployment/FakeDeployment.h"
#include "upload/UploadFakes.h"
#include "upload_api/URLSessionRecordingUploadAPI.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

class ClosedRecordingTransferOverTLSTest : public SpoolStoreTest {
 protected:
  ClosedRecordingTransferOverTLSTest() {
    spool->createAdHocRecording(openManifest(), true);
    for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
      storePart(SpoolTrack::microphone, sequence, patternBytes(20'000, static_cast<std::uint32_t>(sequence) + 1));
    }
    spool->closeManifest(kRecordingID, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:51:00Z", {}, {});
  }

  ActiveDeviceSession sessionWith(std::string token) const {
    return ActiveDeviceSession{std::move(token), clock_->wallNow() + 1h, DeploymentURL::validate(deployment_.baseURL()),
                               "device_0001",    DeploymentID{"deployment_0001"}, 2};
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

  asio::io_context context_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BlockingPool pool_{2};
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  CurlHttpTransport transport_{pool_, authority_.certificatePEM()};
  URLSessionAuthenticatedClosedRecordingTransferBuilder builder_{
      URLSessionAuthenticatedClosedRecordingTransferBuilder::Dependencies{
          .spool = makeSpool(),
          .api = std::make_shared<URLSessionRecordingUploadAPI>(transport_),
          .fallback = makeShell(),
          .mainQueue = context_.get_executor(),
          .makeStrand = [executor = context_.get_executor()] { return makeStrand(executor); },
          .blocking = pool_.executor(),
          .sleeper = clock_.get(),
          .clock = clock_,
          .random = std::make_shared<SeededRandomSource>(3),
      }};
};

TEST_F(ClosedRecordingTransferOverTLSTest, ABuiltHandlerUploadsUnderTheSessionsToken) {
  const ActiveDeviceSession session = sessionWith("access.token-0000");
  auto sessions = std::make_shared<FakeDeviceSessions>(session);
  std::shared_ptr<ClosedRecordingTransferHandling> handler = complete(context_, builder_.build(session, sessions));
  const std::string id(kRecordingID);
  handler->configure(id, 2);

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

TEST_F(ClosedRecordingTransferOverTLSTest, AHandlerForAnUnusableTokenSendsNothing) {
  const ActiveDeviceSession session = sessionWith(std::string(513, 'a'));
  std::shared_ptr<ClosedRecordingTransferHandling> handler =
      complete(context_, builder_.build(session, std::make_shared<FakeDeviceSessions>(session)));
  const std::string id(kRecordingID);
  handler->configure(id, 2);
  EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
            std::vector<ServiceEvent>{event::UploadAuthenticationRequiredFor{id}});
  EXPECT_TRUE(deployment_.requests().empty());
}

}  // namespace
}  // namespace lw::test
