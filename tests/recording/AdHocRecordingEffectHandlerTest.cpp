/*
 * Tests the handler that stands between the recording effects and the starter that carries them
 * out, with a fake in the starter's place. A test sends a begin or cancel effect, then plays the
 * runtime's part by calling the completion the fake kept for that attempt. Whatever the handler
 * lets through lands in the fixture's events, in order. Refusals are answered through the
 * io_context, so the context must run before they can be expected.
 */
#include "recording/AdHocRecordingEffectHandler.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "recording/RecordingFakes.h"
#include "support/RecordingLogSink.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

// Builds a repeatable identifier: the number goes into the last byte and the rest stay zero, so
// operation(1) equals every other operation(1) and differs from operation(2).
Uuid operation(unsigned char n) {
  Uuid::Bytes bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// Records what the handler asks for and never answers by itself, so a test decides when and in
// which order an attempt's events arrive.
class FakeStarter final : public AdHocRecordingStarting {
 public:
  // Both vectors grow together, so index 0 in completions belongs to the first operation in
  // started. A begin the handler refuses never gets here and takes no index.
  void start(const effect::BeginAdHocRecording& effect, std::function<void(ServiceEvent)> completion) override {
    started.push_back(effect.operation);
    completions.push_back(std::move(completion));
  }
  bool owns(const std::string& clientRecordingID) override { return owned.contains(clientRecordingID); }
  void cancel(const effect::CancelAdHocRecording& effect) override { cancelled.push_back(effect.operation); }
  void setKeepAnyLength(bool keep) override { keepAnyLength = keep; }

  std::vector<Uuid> started;
  std::vector<std::function<void(ServiceEvent)>> completions;
  std::vector<Uuid> cancelled;
  std::set<std::string> owned;
  // Empty until the handler sets it, which keeps "never told" apart from false.
  std::optional<bool> keepAnyLength;
};

ServiceEvent preparationFailed(const Uuid& op, LocalRecordingStartFailure failure) {
  return event::AdHocRecordingPreparationFailedFor{op, failure};
}
ServiceEvent startedFor(const Uuid& op) { return event::AdHocRecordingStartedFor{op}; }
ServiceEvent systemStarted() { return event::SystemAudioCaptureStarted{}; }
ServiceEvent ready(const std::string& id) { return event::ClosedRecordingReadyForUpload{id}; }

// The members are public because the row scripts reach them through a reference to this class;
// from a TEST_F body, which is a derived class, protected members would not be accessible that
// way.
class AdHocRecordingEffectHandlerTest : public ::testing::Test {
 public:
  // A null starter is allowed and gives the inert handler. Every handler made here logs to the
  // same sink.
  std::shared_ptr<AdHocRecordingEffectHandler> make(std::shared_ptr<AdHocRecordingStarting> starter) {
    return AdHocRecordingEffectHandler::make(context.get_executor(), makeShell(), std::move(starter),
                                             makeAdHocRecordingLogger(logSink));
  }
  void begin(const Uuid& op, bool keepAnyLength = false) {
    handler->handle(effect::BeginAdHocRecording{FixedSystemCaptureTarget{}, op, keepAnyLength}, send());
  }
  void cancel(const Uuid& op) { handler->handle(effect::CancelAdHocRecording{op}, send()); }
  ServiceEventSender send() {
    return [this](ServiceEvent e) { events.push_back(std::move(e)); };
  }
  // What the runtime reports for the attempt it was started with.
  void report(std::size_t attempt, ServiceEvent event) { starter->completions.at(attempt)(std::move(event)); }
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& entry : logSink->entries()) messages.push_back(entry.category + ": " + entry.message);
    return messages;
  }

  // The order of these members matters: make(starter) in the handler's initializer already uses
  // the context, the log sink and the starter.
  asio::io_context context;
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<AdHocRecordingEffectHandler> handler = make(starter);
  std::vector<ServiceEvent> events;
};

TEST_F(AdHocRecordingEffectHandlerTest, TheInertHandlerRefusesEveryBeginLaterAndLogsWhy) {
  handler = make(nullptr);
  begin(operation(1));
  EXPECT_TRUE(events.empty()) << "answered later, never inside handle";
  runReady(context);
  // The refusal carries the operation of the begin it answers, so the sender can match the two.
  EXPECT_EQ(events, std::vector<ServiceEvent>{preparationFailed(operation(1), LocalRecordingStartFailure::runtimeUnavailable)});
  // The event gives the same failure for every kind of refusal; the reason at the end of the log
  // message tells them apart.
  EXPECT_EQ(logged(), std::vector<std::string>{"ad-hoc-recording: Local recording runtime unavailable: starter_unavailable"});
}

// One attempt from its begin to its recording's readiness; every other begin meanwhile is
// refused and leaves it untouched, and so is a cancel once it runs.
TEST_F(AdHocRecordingEffectHandlerTest, AnAttemptIsPreparedRunsAndEnds) {
  begin(operation(1), true);
  // The starter is called within handle itself, so an accepted begin needs no run of the context;
  // only the refusal does.
  EXPECT_EQ(starter->started, std::vector<Uuid>{operation(1)});
  // The flag of the begin effect reaches the starter through setKeepAnyLength.
  EXPECT_EQ(starter->keepAnyLength, true);
  // The first attempt has been accepted but not yet reported as started, so this refusal is logged
  // as effect_handler_preparing.
  begin(operation(2));
  runReady(context);
  EXPECT_EQ(events, std::vector<ServiceEvent>{preparationFailed(operation(2), LocalRecordingStartFailure::runtimeUnavailable)});

  events.clear();
  // A capture event that comes before the start belongs to the attempt as well and must arrive
  // ahead of the start.
  report(0, systemStarted());
  report(0, startedFor(operation(1)));
  // The reported start turns the prepared attempt into the active run.
  EXPECT_EQ(handler->activeRunOperation(), operation(1));
  report(0, systemStarted());
  report(0, event::TrackDegraded{AudioTrack::microphone});
  begin(operation(3));
  // Once the attempt runs, a cancel is ignored: the starter does not hear of it and the run's
  // later events still pass.
  cancel(operation(1));
  // Delivers the refusal of the third begin now, which puts it before the readiness in the
  // expected order.
  runReady(context);
  EXPECT_TRUE(starter->cancelled.empty());
  // The readiness ends the run. It is passed on during the report, so the events can be compared
  // without running the context again.
  report(0, ready("rec-1"));
  EXPECT_EQ(events, (std::vector<ServiceEvent>{systemStarted(), startedFor(operation(1)), systemStarted(),
                                               event::TrackDegraded{AudioTrack::microphone},
                                               preparationFailed(operation(3), LocalRecordingStartFailure::runtimeUnavailable),
                                               ready("rec-1")}));
  EXPECT_EQ(handler->activeRunOperation(), std::nullopt);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "ad-hoc-recording: Local recording runtime unavailable: effect_handler_preparing",
                          "ad-hoc-recording: Local recording runtime unavailable: effect_handler_active"}));

  begin(operation(4));
  EXPECT_EQ(starter->started.back(), operation(4)) << "a new attempt is accepted after the readiness";
}

// Whatever else ends a preparation is an unknown failure; events of an attempt that is neither
// prepared nor running here never pass.
TEST_F(AdHocRecordingEffectHandlerTest, EventsAreFilteredPerAttempt) {
  struct Row {
    std::string name;
    std::function<void(AdHocRecordingEffectHandlerTest&)> script;
    std::vector<ServiceEvent> expected;
  };
  // Each script starts with operation(1) in preparation, so report(0, ...) speaks for that
  // attempt. An empty list means that nothing may get through.
  const std::vector<Row> rows{
      {"recordingStartFailed while preparing",
       [](auto& t) { t.report(0, event::RecordingStartFailed{}); },
       {preparationFailed(operation(1), LocalRecordingStartFailure::unknown)}},
      {"an unknown stop outcome while preparing",
       [](auto& t) { t.report(0, event::UnknownExternalOutcome{UnknownOperation::recordingStop}); },
       {preparationFailed(operation(1), LocalRecordingStartFailure::unknown)}},
      {"the runtime's own failure passes unchanged",
       [](auto& t) { t.report(0, preparationFailed(operation(1), LocalRecordingStartFailure::storageUnavailable)); },
       {preparationFailed(operation(1), LocalRecordingStartFailure::storageUnavailable)}},
      {"a start of another attempt",
       [](auto& t) { t.report(0, startedFor(operation(9))); },
       {}},
      {"everything after a cancel",
       [](auto& t) {
         // During preparation a cancel does reach the starter. It produces no event of its own,
         // and from then on the attempt's completion is mute, even for a failure.
         t.cancel(operation(1));
         EXPECT_EQ(t.starter->cancelled, std::vector<Uuid>{operation(1)});
         t.report(0, systemStarted());
         t.report(0, startedFor(operation(1)));
         t.report(0, event::RecordingStartFailed{});
       },
       {}},
      {"the first attempt's events once a second runs",
       [](auto& t) {
         t.cancel(operation(1));
         // The cancel has freed the handler, so this begin is accepted and gets completion 1. Had
         // it been refused, report(1, ...) would throw from at().
         t.begin(operation(2));
         t.report(1, startedFor(operation(2)));
         // Drops the second attempt's own start, so the empty expectation covers only what the
         // first attempt reports late.
         t.events.clear();
         t.report(0, startedFor(operation(1)));
         t.report(0, systemStarted());
         t.report(0, ready("rec-1"));
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh starter and handler for each row bring the completion index back to 0 and carry no
    // attempt over. The starter comes first because make takes it.
    starter = std::make_shared<FakeStarter>();
    handler = make(starter);
    events.clear();
    begin(operation(1));
    row.script(*this);
    // Lets any answer queued on the context arrive, so a row that expects nothing also catches a
    // late event.
    runReady(context);
    EXPECT_EQ(events, row.expected);
  }
}

TEST_F(AdHocRecordingEffectHandlerTest, AReadinessObservedForTheRuntimesRecordingEndsTheAttempt) {
  begin(operation(1));
  report(0, startedFor(operation(1)));
  // Ownership decides which observed readiness counts: "rec-1" ends the run, while "rec-other" and
  // a plain stop leave operation(1) active.
  starter->owned = {"rec-1"};
  handler->observe(ready("rec-other"));
  EXPECT_EQ(handler->activeRunOperation(), operation(1));
  handler->observe(event::RecordingStopped{});
  EXPECT_EQ(handler->activeRunOperation(), operation(1));
  // The readiness comes in through observe, not through the attempt's completion, and still clears
  // the active run.
  handler->observe(ready("rec-1"));
  EXPECT_EQ(handler->activeRunOperation(), std::nullopt);
}

}  // namespace
}  // namespace lw::test
