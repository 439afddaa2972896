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

TEST(FailureLoggingEffectHandlerTest, LogsEachFailureWithItsReasonAndPassesItOn) {
  struct Case {
    ServiceEvent event;
    std::string category;
    std::string line;  // empty: nothing is logged
  };
  const Uuid attempt = Uuid::parse("0b0f3c2e-7a3c-4e57-9d0e-3d3b1c9a6f10").value();
  const std::vector<Case> cases = {
      {ServiceEvent{event::TrackFailed{AudioTrack::system, CaptureGapReason::routeChanged}}, "recording",
       "Recording track system failed and ended: route_changed"},
      // Without an audio server both tracks fail for want of a source, and so does the start.
      {ServiceEvent{event::TrackFailed{AudioTrack::microphone, CaptureGapReason::sourceUnavailable}}, "recording",
       "Recording track microphone failed and ended: source_unavailable"},
      {ServiceEvent{event::RecordingStartFailed{CaptureGapReason::sourceUnavailable}}, "recording",
       "A recording failed to start: source_unavailable"},
      {ServiceEvent{event::RecordingStartFailed{}}, "recording", "A recording failed to start: unknown"},
      // The spool could not take the new recording in.
      {ServiceEvent{
           event::AdHocRecordingPreparationFailedFor{attempt, LocalRecordingStartFailure::storageUnavailable}},
       "recording", "A recording failed to start: storage_unavailable"},
      {ServiceEvent{event::UploadFailed{"action_required"}}, "recording",
       "The recording's upload failed: action_required"},
      {ServiceEvent{event::FinalizationFailed{"stale_operation_ignored"}}, "recording",
       "The recording's finalization failed: stale_operation_ignored"},
      {ServiceEvent{event::UploadFailedFor{"rec-0001", "retry_scheduled"}}, "recording",
       "Upload of recording rec-0001 failed: retry_scheduled"},
      {ServiceEvent{event::UploadFailedFor{"rec-0001"}}, "recording", "Upload of recording rec-0001 failed: unknown"},
      {ServiceEvent{event::UploadPreflightFailedFor{"rec-0002", "part_missing"}}, "recording",
       "Upload of recording rec-0002 failed before it began: part_missing"},
      {ServiceEvent{event::FinalizationFailedFor{"rec-0003", "action_required"}}, "recording",
       "Finalization of recording rec-0003 failed: action_required"},
      {ServiceEvent{event::ClosedRecordingPolicyFailed{"rec-0004"}}, "recording",
       "The local policy of closed recording rec-0004 could not be applied"},
      {ServiceEvent{event::PairingFailedFor{attempt, ActionRequiredReason::pairingDenied}}, "pairing",
       "Pairing failed: pairing_denied"},
      {ServiceEvent{event::PairingRetryRequiredFor{attempt}}, "pairing", "Pairing failed: pairing_retry_required"},
      {ServiceEvent{event::PairingCredentialPersistenceRetryRequiredFor{attempt}}, "pairing",
       "Pairing failed: pairing_credential_persistence_unavailable"},
      {ServiceEvent{event::PairingCallbackUnusable{}}, "pairing", "Pairing failed: pairing_callback_unusable"},
      {ServiceEvent{event::PairingSucceededFor{attempt}}, "", ""},
      {ServiceEvent{event::UploadSucceededFor{"rec-0005"}}, "", ""},
      {ServiceEvent{event::TrackDegraded{AudioTrack::microphone}}, "", ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.line.empty() ? "no line" : entry.line);
    auto inner = std::make_shared<AnsweringHandler>();
    inner->answers = {entry.event};
    // At the level the application logs by default.
    auto log = std::make_shared<RecordingLogSink>(LogLevel::info);
    FailureLoggingEffectHandler handler(inner, log);
    std::vector<ServiceEvent> delivered;
    handler.handle(AppEffect{effect::TerminateApplication{}}, [&](ServiceEvent event) { delivered.push_back(event); });

    EXPECT_EQ(delivered, std::vector<ServiceEvent>{entry.event});
    if (entry.line.empty()) {
      EXPECT_TRUE(log->entries().empty());
    } else {
      EXPECT_EQ(log->entries(),
                (std::vector<RecordingLogSink::Entry>{{LogLevel::error, entry.category, entry.line}}));
    }
    handler.shutdown();
    EXPECT_EQ(inner->shutdowns, 1);
  }
}

// At debug level a recording's road is told as it goes: what is asked and what succeeded.
TEST(FailureLoggingEffectHandlerTest, AtDebugLevelTellsTheRoadOfEachRecording) {
  const Uuid attempt = Uuid::parse("0b0f3c2e-7a3c-4e57-9d0e-3d3b1c9a6f10").value();
  struct Case {
    AppEffect effect;
    ServiceEvent answer;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {AppEffect{effect::BeginAdHocRecording{FixedSystemCaptureTarget{}, attempt, false}},
       ServiceEvent{event::AdHocRecordingStartedFor{attempt}},
       {"Starting a recording", "The recording started"}},
      {AppEffect{effect::StopRecording{}}, ServiceEvent{event::ClosedRecordingReadyForUpload{"rec-0001"}},
       {"Stopping the recording", "Recording rec-0001 is closed and ready for upload"}},
      {AppEffect{effect::UploadClosedRecording{"rec-0001"}}, ServiceEvent{event::UploadSucceededFor{"rec-0001"}},
       {"Uploading recording rec-0001", "Upload of recording rec-0001 succeeded"}},
      {AppEffect{effect::FinalizeClosedRecording{"rec-0001"}},
       ServiceEvent{event::FinalizationSucceededFor{"rec-0001"}},
       {"Finalizing recording rec-0001", "Finalization of recording rec-0001 succeeded"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.lines.front());
    auto inner = std::make_shared<AnsweringHandler>();
    inner->answers = {entry.answer};
    auto log = std::make_shared<RecordingLogSink>(LogLevel::debug);
    FailureLoggingEffectHandler handler(inner, log);
    handler.handle(entry.effect, [](ServiceEvent) {});
    std::vector<RecordingLogSink::Entry> expected;
    for (const std::string& line : entry.lines) expected.push_back({LogLevel::debug, "recording", line});
    EXPECT_EQ(log->entries(), expected);
  }
}

// The pairing's deadline comes from the coordinator itself: it is logged once it has ended the
// attempt under way, and not when it comes late for an attempt already over.
TEST(FailureLoggingEffectHandlerTest, APairingThatTimesOutIsLoggedWithItsReason) {
  const Uuid attempt = Uuid::parse("0b0f3c2e-7a3c-4e57-9d0e-3d3b1c9a6f10").value();
  AppState pairing;
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = attempt;
  struct Case {
    const char* name;
    AppState state;
    std::vector<RecordingLogSink::Entry> lines;
  };
  const std::vector<Case> cases = {
      {"the attempt under way", pairing, {{LogLevel::error, "pairing", "Pairing failed: timed_out"}}},
      {"an attempt already over", AppState{}, {}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto log = std::make_shared<RecordingLogSink>();
    const AppTransitionFunctions transitions = withPairingDeadlineLogging(pureAppTransitions(), log);
    const TransitionContext context{.newUuid = [] { return Uuid{}; }};
    const ServiceEvent deadline{event::PairingDeadlineElapsed{attempt}};
    const TransitionResult result = transitions.onServiceEvent(entry.state, deadline, context);
    // The transitions themselves are unchanged.
    EXPECT_EQ(result, pureAppTransitions().onServiceEvent(entry.state, deadline, context));
    EXPECT_EQ(log->entries(), entry.lines);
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
                                {LogLevel::error, "recording", "The recording's upload failed: unknown"}}));
}

}  // namespace
}  // namespace lw::test
