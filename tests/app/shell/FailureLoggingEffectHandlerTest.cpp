// Failures on their way to the coordinator are logged, one line each, and still delivered as
// they were; everything else passes without a line.

#include "app/shell/FailureLoggingEffectHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RecordingLogSink.h"

namespace lw::test {
namespace {

// Answers every effect and every callback URL with the events the test names.
class AnsweringHandler final : public AppEffectHandling, public ExternalURLHandling {
 public:
  void handle(const AppEffect&, const ServiceEventSender& send) override {
    for (const ServiceEvent& event : answers) send(event);
  }
  void handleExternalURL(const std::string& url, const ServiceEventSender& send) override {
    urls.push_back(url);
    for (const ServiceEvent& event : answers) send(event);
  }
  std::vector<std::string> urls;
  void shutdown() override { ++shutdowns; }
  std::vector<ServiceEvent> answers;
  int shutdowns = 0;
};

TEST(FailureLoggingEffectHandlerTest, LogsEachFailureThatEndsATrackARecordingOrAnUploadAndPassesItOn) {
  struct Case {
    ServiceEvent event;
    std::string line;  // empty: nothing is logged
  };
  const std::vector<Case> cases = {
      {ServiceEvent{event::TrackFailed{AudioTrack::system}}, "Recording track system failed and ended"},
      {ServiceEvent{event::RecordingStartFailed{}}, "A recording failed to start"},
      {ServiceEvent{event::UploadFailed{}}, "The recording's upload failed"},
      {ServiceEvent{event::FinalizationFailed{}}, "The recording's finalization failed"},
      {ServiceEvent{event::UploadFailedFor{"rec-0001"}}, "Upload of recording rec-0001 failed"},
      {ServiceEvent{event::UploadPreflightFailedFor{"rec-0002", "part_missing"}},
       "Upload of recording rec-0002 failed before it began: part_missing"},
      {ServiceEvent{event::FinalizationFailedFor{"rec-0003"}}, "Finalization of recording rec-0003 failed"},
      {ServiceEvent{event::ClosedRecordingPolicyFailed{"rec-0004"}},
       "The local policy of closed recording rec-0004 could not be applied"},
      {ServiceEvent{event::UploadSucceededFor{"rec-0005"}}, ""},
      {ServiceEvent{event::TrackDegraded{AudioTrack::microphone}}, ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.line.empty() ? "no line" : entry.line);
    auto inner = std::make_shared<AnsweringHandler>();
    inner->answers = {entry.event};
    auto log = std::make_shared<RecordingLogSink>();
    FailureLoggingEffectHandler handler(inner, log);
    std::vector<ServiceEvent> delivered;
    handler.handle(AppEffect{effect::TerminateApplication{}}, [&](ServiceEvent event) { delivered.push_back(event); });

    EXPECT_EQ(delivered, std::vector<ServiceEvent>{entry.event});
    if (entry.line.empty()) {
      EXPECT_TRUE(log->entries().empty());
    } else {
      EXPECT_EQ(log->entries(),
                (std::vector<RecordingLogSink::Entry>{{LogLevel::error, "recording", entry.line}}));
    }
    handler.shutdown();
    EXPECT_EQ(inner->shutdowns, 1);
  }
}

// The coordinator's callback router finds the handler of callback URLs by its interface: the
// sign-in's callback still reaches the wrapped handler, and what it answers is logged too.
TEST(FailureLoggingEffectHandlerTest, PassesCallbackURLsToTheWrappedHandler) {
  auto inner = std::make_shared<AnsweringHandler>();
  inner->answers = {ServiceEvent{event::UploadFailed{}}};
  auto log = std::make_shared<RecordingLogSink>();
  FailureLoggingEffectHandler handler(inner, log);
  AppEffectHandling& coordinators = handler;
  auto* callbacks = dynamic_cast<ExternalURLHandling*>(&coordinators);
  ASSERT_NE(callbacks, nullptr);
  int delivered = 0;
  callbacks->handleExternalURL("lumenwarden-companion://oauth/callback?code=c&state=s", [&](ServiceEvent) { ++delivered; });
  EXPECT_EQ(inner->urls, std::vector<std::string>{"lumenwarden-companion://oauth/callback?code=c&state=s"});
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(log->entries(), (std::vector<RecordingLogSink::Entry>{
                                {LogLevel::error, "recording", "The recording's upload failed"}}));
}

}  // namespace
}  // namespace lw::test
