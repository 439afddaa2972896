#include "capture/CaptureEffectHandler.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/FakeCaptureSession.h"
#include "state/ShellEffectHandler.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

class NoLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

ServiceEvent started() { return event::RecordingStarted{}; }
ServiceEvent startFailed() { return event::RecordingStartFailed{}; }
ServiceEvent stopped() { return event::RecordingStopped{}; }
ServiceEvent systemStarted() { return event::SystemAudioCaptureStarted{}; }
ServiceEvent degraded(AudioTrack track) { return event::TrackDegraded{track}; }
ServiceEvent failed(AudioTrack track, CaptureGapReason reason = CaptureGapReason::unknown) {
  return event::TrackFailed{track, reason};
}
ServiceEvent stopUnknown() { return event::UnknownExternalOutcome{UnknownOperation::recordingStop}; }

struct CaptureHandlerHarness {
  void begin() {
    handler->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}}, sendTo(events));
    runReady(context);
  }
  void stop(std::vector<ServiceEvent>& into) {
    handler->handle(effect::StopRecording{}, sendTo(into));
    runReady(context);
  }
  void stop() { stop(events); }
  static ServiceEventSender sendTo(std::vector<ServiceEvent>& into) {
    return [&into](ServiceEvent e) { into.push_back(std::move(e)); };
  }
  void yield(CaptureSessionEvent::Payload payload, CaptureRunID run = CaptureRunID{1}) {
    session->yield(run, std::move(payload));
    runReady(context);
  }

  asio::io_context context;
  std::shared_ptr<FakeCaptureSession> session = std::make_shared<FakeCaptureSession>();
  std::shared_ptr<CaptureEffectHandler> handler = CaptureEffectHandler::make(
      context.get_executor(), session, std::make_shared<ShellEffectHandler>(std::make_shared<NoLifecycle>()));
  std::vector<ServiceEvent> events;
};

class CaptureEffectHandlerTest : public ::testing::Test, public CaptureHandlerHarness {};

// Health reported while the start runs is held until recordingStarted; the system mix's start
// is not. Afterwards health passes at once, and the session's own bookkeeping never does.
TEST_F(CaptureEffectHandlerTest, AStartedRunReportsInOrderAndStopsWithRecordingStopped) {
  session->eventsAtStart = {degradedPayload(CaptureTrack::microphone), session_event::SystemAudioCaptureStarted{}};
  session->holdStarts = true;
  begin();
  EXPECT_EQ(session->candidates, std::vector<std::string>{"system-mix"});
  EXPECT_EQ(events, std::vector<ServiceEvent>{systemStarted()});
  session->startGates.at(0)->open();
  runReady(context);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{systemStarted(), started(), degraded(AudioTrack::microphone)}));

  events.clear();
  // A failed track's reason goes with it.
  yield(failedPayload(CaptureTrack::system, CaptureGapReason::routeChanged));
  yield(healthPayload(health_event::BothTracksFailed{}));
  yield(session_event::Gap{CaptureGap{}});
  yield(session_event::SegmentClosed{ClosedAudioSegment{}});
  yield(degradedPayload(CaptureTrack::microphone));
  EXPECT_EQ(events, (std::vector<ServiceEvent>{failed(AudioTrack::system, CaptureGapReason::routeChanged),
                                               degraded(AudioTrack::microphone)}));

  // A second begin while the run is active is ignored.
  begin();
  EXPECT_EQ(session->prepares, 1);

  events.clear();
  std::vector<ServiceEvent> stopAnswers;
  stop(stopAnswers);
  EXPECT_EQ(stopAnswers, std::vector<ServiceEvent>{stopped()});
  EXPECT_EQ(session->stopped, std::vector<CaptureRunID>{CaptureRunID{1}});
  EXPECT_TRUE(events.empty()) << "the stream's end after a stop is no failure";

  // A stop with nothing to stop, and effects the handler does not take, reach the fallback.
  stop(stopAnswers);
  EXPECT_EQ(stopAnswers.back(), stopUnknown());
  std::vector<ServiceEvent> fallbackAnswers;
  handler->handle(effect::FinalizeRecording{}, sendTo(fallbackAnswers));
  EXPECT_EQ(fallbackAnswers, std::vector<ServiceEvent>{event::ServiceUnavailable{UnavailableOperation::finalization}});
}

// Every way a begin can end before its start is confirmed: one recordingStartFailed, no
// recordingStarted, no held health event, and any run that was prepared is stopped. A start that
// failed because its tracks did carries the first track's reason: without an audio server, no
// source.
TEST_F(CaptureEffectHandlerTest, EachFailedBeginEndsInOneRecordingStartFailed) {
  struct Row {
    std::string name;
    std::function<void(CaptureHandlerHarness&)> script;
    std::vector<CaptureRunID> stoppedRuns;
    ServiceEvent ended = startFailed();
  };
  const std::vector<Row> rows{
      {"prepare fails", [](auto& t) { t.session->failPrepare = true; t.begin(); }, {}},
      {"start fails after reporting both tracks failed",
       [](auto& t) {
         t.session->failStart = true;
         t.session->startTrackFailure = CaptureGapReason::sourceUnavailable;
         t.session->eventsAtStart = {failedPayload(CaptureTrack::microphone, CaptureGapReason::sourceUnavailable),
                                     failedPayload(CaptureTrack::system, CaptureGapReason::sourceUnavailable),
                                     healthPayload(health_event::BothTracksFailed{})};
         t.begin();
       },
       {CaptureRunID{1}},
       event::RecordingStartFailed{CaptureGapReason::sourceUnavailable}},
      {"stopped before prepare returns",
       [](auto& t) {
         t.session->holdPrepares = true;
         t.begin();
         t.stop();
         EXPECT_TRUE(t.events.empty()) << "the begin task reports, once the run is stopped";
         t.session->prepareGates.at(0)->open();
         runReady(t.context);
       },
       {CaptureRunID{1}}},
      {"stopped while start runs",
       [](auto& t) {
         t.session->holdStarts = true;
         t.session->eventsAtStart = {degradedPayload(CaptureTrack::system)};
         t.begin();
         t.stop();
         t.session->startGates.at(0)->open();
         runReady(t.context);
       },
       {CaptureRunID{1}}},
      // As the production session does when no track starts: it ends the run's stream, then fails
      // the start.
      {"stream ends after both tracks failed, before the start is confirmed",
       [](auto& t) {
         t.session->holdStarts = true;
         t.session->eventsAtStart = {failedPayload(CaptureTrack::microphone, CaptureGapReason::sourceUnavailable),
                                     failedPayload(CaptureTrack::system, CaptureGapReason::sourceUnavailable),
                                     healthPayload(health_event::BothTracksFailed{})};
         t.begin();
         t.session->endStream(CaptureRunID{1});
         runReady(t.context);
         t.session->failStart = true;
         t.session->startGates.at(0)->open();
         runReady(t.context);
       },
       {CaptureRunID{1}},
       event::RecordingStartFailed{CaptureGapReason::sourceUnavailable}},
      {"stream ends before the start is confirmed",
       [](auto& t) {
         t.session->holdStarts = true;
         t.begin();
         t.session->endStream(CaptureRunID{1});
         runReady(t.context);
         t.session->startGates.at(0)->open();
         runReady(t.context);
       },
       {CaptureRunID{1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureHandlerHarness t;
    row.script(t);
    EXPECT_EQ(t.events, std::vector<ServiceEvent>{row.ended});
    EXPECT_EQ(t.session->stopped, row.stoppedRuns);
    // The handler is free for the next recording.
    t.session->failPrepare = t.session->failStart = t.session->holdPrepares = t.session->holdStarts = false;
    t.session->eventsAtStart.clear();
    t.session->startTrackFailure.reset();
    t.events.clear();
    t.begin();
    EXPECT_EQ(t.events, std::vector<ServiceEvent>{started()});
  }
}

TEST_F(CaptureEffectHandlerTest, AStreamThatEndsAfterTheStartFailsBothTracks) {
  begin();
  events.clear();
  session->endStream(CaptureRunID{1});
  runReady(context);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{failed(AudioTrack::microphone), failed(AudioTrack::system)}));
}

// A begin that was stopped and followed by a new one reports nothing of its own: its run is
// stopped when its prepare returns, and only the newer begin's events arrive.
TEST_F(CaptureEffectHandlerTest, AnOlderBeginNeverReportsOnceANewerOneIsAccepted) {
  session->holdPrepares = true;
  begin();
  stop();
  begin();
  ASSERT_EQ(session->prepareGates.size(), 2U);
  session->prepareGates[1]->open();
  runReady(context);
  session->prepareGates[0]->open();
  runReady(context);
  EXPECT_EQ(events, std::vector<ServiceEvent>{started()});
  ASSERT_EQ(session->stopped.size(), 1U);
  EXPECT_EQ(session->stopped[0], CaptureRunID{2}) << "the older begin's run (prepared second) is stopped";

  events.clear();
  yield(degradedPayload(CaptureTrack::system), CaptureRunID{1});
  EXPECT_EQ(events, std::vector<ServiceEvent>{degraded(AudioTrack::system)});
}

// A run the handler outlives no one wants: its begin task stops it once the start returns.
TEST_F(CaptureEffectHandlerTest, ARunWhoseHandlerIsGoneIsStopped) {
  session->holdStarts = true;
  begin();
  handler.reset();
  runReady(context);
  session->startGates.at(0)->open();
  runReady(context);
  EXPECT_EQ(session->stopped, std::vector<CaptureRunID>{CaptureRunID{1}});
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace lw::test
