// The transfer handler built for a device session, over a closed recording in a real spool and a
// recordings server in memory: a usable token gets a handler that uploads, any other gets one
// that answers as needing authentication.

#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recording/RecordingFakes.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/FakeRecordingServer.h"
#include "upload/ProductionRecordingLifecycleEffectHandler.h"
#include "upload/UploadFakes.h"

namespace lw::test {
namespace {

// 512 bytes of every character an access token may hold.
std::string longestToken() {
  const std::string alphabet = "ABCXYZabcxyz0189._-";
  std::string token;
  while (token.size() < 512) token += alphabet[token.size() % alphabet.size()];
  return token;
}

class ClosedRecordingTransferConstructionTest : public SpoolStoreTest {
 protected:
  ClosedRecordingTransferConstructionTest() {
    spool->createAdHocRecording(openManifest(), true);
    for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
      storePart(SpoolTrack::microphone, sequence, patternBytes(1'000, static_cast<std::uint32_t>(sequence) + 1));
    }
    spool->closeManifest(kRecordingID, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:51:00Z", {}, {});
  }

  std::shared_ptr<ClosedRecordingTransferHandling> build(const std::string& token) {
    auto sessions = std::make_shared<FakeDeviceSessions>(testSession(token));
    return complete(context, builder->build(testSession(token), std::move(sessions)));
  }
  std::vector<ServiceEvent> handle(ClosedRecordingTransferHandling& handler, const AppEffect& effect) {
    std::vector<ServiceEvent> events;
    handler.handle(effect, [&events](ServiceEvent event) { events.push_back(std::move(event)); });
    runReady(context);
    return events;
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeRecordingServer> server = std::make_shared<FakeRecordingServer>(*clock);
  std::shared_ptr<AuthenticatedClosedRecordingTransferBuilder> builder =
      std::make_shared<AuthenticatedClosedRecordingTransferBuilder>(
          AuthenticatedClosedRecordingTransferBuilder::Dependencies{
              .spool = makeSpool(),
              .api = server,
              .fallback = makeShell(),
              .coreQueue = context.get_executor(),
              .makeStrand = [executor = context.get_executor()] { return makeStrand(executor); },
              .blocking = context.get_executor(),
              .sleeper = clock.get(),
              .clock = clock,
              .random = std::make_shared<SeededRandomSource>(7),
              .retryDue = nullptr,
          });
};

TEST_F(ClosedRecordingTransferConstructionTest, OnlyAUsableAccessTokenGetsTheLifecycleHandler) {
  struct Row {
    std::string name;
    std::string token;
    bool usable;
  };
  const std::vector<Row> rows{
      {"512 allowed characters", longestToken(), true},
      {"513 characters", longestToken() + "a", false},
      {"a space", "access token", false},
      {"empty", "", false},
  };
  const std::string id(kRecordingID);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server->requests.clear();
    std::shared_ptr<ClosedRecordingTransferHandling> handler = build(row.token);
    ASSERT_TRUE(handler);
    EXPECT_EQ(std::dynamic_pointer_cast<ProductionRecordingLifecycleEffectHandler>(handler) != nullptr, row.usable);
    EXPECT_EQ(handle(*handler, effect::StopRecording{}),
              std::vector<ServiceEvent>{event::UnknownExternalOutcome{UnknownOperation::recordingStop}})
        << "the builder's fallback answers what is no transfer";

    handler->configure(id, 2);
    if (row.usable) {
      EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
                std::vector<ServiceEvent>{event::UploadSucceededFor{id}});
      EXPECT_EQ(server->requestsOf("part").size(), 2U) << "the session's spool, server and token";
    } else {
      EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{"abc"}),
                std::vector<ServiceEvent>{event::UploadAuthenticationRequiredFor{"abc"}});
      EXPECT_EQ(handle(*handler, effect::FinalizeClosedRecording{"abc"}),
                std::vector<ServiceEvent>{event::FinalizationAuthenticationRequiredFor{"abc"}});
      EXPECT_EQ(handle(*handler, effect::UploadClosedRecording{id}),
                std::vector<ServiceEvent>{event::UploadAuthenticationRequiredFor{id}})
          << "configured or not";
      EXPECT_TRUE(server->requests.empty());
    }
  }
}

TEST_F(ClosedRecordingTransferConstructionTest, EachBuildMakesAHandlerOfItsOwn) {
  const std::shared_ptr<ClosedRecordingTransferHandling> first = build(longestToken());
  const std::shared_ptr<ClosedRecordingTransferHandling> second = build(longestToken());
  EXPECT_NE(first, second);
  // What one handler registered is not the other's: the second knows nothing of the recording.
  first->configure(std::string(kRecordingID), 1);
  EXPECT_EQ(handle(*second, effect::UploadClosedRecording{std::string(kRecordingID)}),
            std::vector<ServiceEvent>{event::UploadFailedFor{std::string(kRecordingID)}});
  EXPECT_TRUE(server->requests.empty());
}

}  // namespace
}  // namespace lw::test
