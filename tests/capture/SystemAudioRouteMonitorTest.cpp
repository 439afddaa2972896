/*
 * Tests a monitor that samples the audio route at a fixed interval and turns the differences
 * between successive samples into events on a stream. A scripted source supplies the snapshots and
 * counts the reads, and a manual clock decides when the next sample is due. The fixture collects
 * the stream in a coroutine on the same io_context, so a test changes the route, advances the
 * clock and compares what has arrived. Collecting has to begin before the time is advanced,
 * because the first sample is the baseline for the later ones.
 */
#include "capture/SystemAudioRouteMonitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/async/ActorCall.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using RouteEvents = std::vector<AudioRouteEvent>;

// Only the rate varies, so two of these formats differ exactly when their rates do.
AudioRouteStreamFormat formatAt(double rate) { return AudioRouteStreamFormat{rate, 1, 0x6c70636d, 9, 4, 1}; }

// The input device is 41 and the output device 42. The sampling test puts its input device back to
// 41 and depends on that value here.
AudioRouteSnapshot usualRoute() {
  return AudioRouteSnapshot{41, 42, formatAt(48'000), formatAt(48'000), true};
}

// Checks the comparison alone, without a monitor. A device and its format changing together give
// one event, not two, and several events come in a fixed order: microphone, output, permission.
TEST(AudioRouteEventsTest, EachDifferenceBecomesItsEventOnce) {
  struct Case {
    const char* name;
    // A plain function pointer will do because the lambdas in the table capture nothing.
    void (*change)(AudioRouteSnapshot&);
    RouteEvents expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](AudioRouteSnapshot&) {}, {}},
      {"input device and its format", [](AudioRouteSnapshot& s) { s.inputDevice = 7, s.inputFormat = formatAt(16'000); },
       {AudioRouteEvent::microphoneChanged}},
      {"input rate only", [](AudioRouteSnapshot& s) { s.inputFormat = formatAt(44'100); },
       {AudioRouteEvent::microphoneChanged}},
      {"input format gone", [](AudioRouteSnapshot& s) { s.inputFormat.reset(); }, {AudioRouteEvent::microphoneChanged}},
      {"output unplugged", [](AudioRouteSnapshot& s) { s.outputDevice.reset(), s.outputFormat.reset(); },
       {AudioRouteEvent::outputChanged}},
      {"output channels", [](AudioRouteSnapshot& s) { s.outputFormat->channelCount = 2; },
       {AudioRouteEvent::outputChanged}},
      {"permission revoked", [](AudioRouteSnapshot& s) { s.microphonePermissionGranted = false; },
       {AudioRouteEvent::microphonePermissionRevoked}},
      {"everything, in order",
       [](AudioRouteSnapshot& s) { s.inputDevice = 1, s.outputDevice = 2, s.microphonePermissionGranted = false; },
       {AudioRouteEvent::microphoneChanged, AudioRouteEvent::outputChanged,
        AudioRouteEvent::microphonePermissionRevoked}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRouteSnapshot current = usualRoute();
    c.change(current);
    EXPECT_EQ(audioRouteEvents(usualRoute(), current), c.expected);
  }
  // Here the altered snapshot is the earlier one, so the permission goes from denied to granted.
  AudioRouteSnapshot denied = usualRoute();
  denied.microphonePermissionGranted = false;
  EXPECT_EQ(audioRouteEvents(denied, usualRoute()), RouteEvents{}) << "a permission granted changes nothing";
}

// Stands in for the system's route. Tests write to `route` between samples and the monitor sees
// what is there when it reads. `reads` shows whether the loop is still running even when no event
// comes of it.
class ScriptedRoute final : public AudioRouteSnapshotProviding {
 public:
  AudioRouteSnapshot snapshot() override {
    ++reads;
    return route;
  }
  AudioRouteSnapshot route = usualRoute();
  int reads = 0;
};

// The coroutine outlives the call that starts it, so it takes the stream and the shared pointers
// by value; references could dangle once it suspends. `ended` is set after next() answers without
// a value, which tells an ended stream from a quiet one.
asio::awaitable<void> routeCollect(AsyncStream<AudioRouteEvent> stream, std::shared_ptr<RouteEvents> events,
                              std::shared_ptr<bool> ended) {
  while (std::optional<AudioRouteEvent> event = co_await stream.next()) events->push_back(*event);
  *ended = true;
}

class SystemAudioRouteMonitorTest : public ::testing::Test {
 protected:
  // The sampling loop is asleep after this.
  void startCollecting() {
    // start() hands over the stream and the collector takes ownership of it. runReady() then
    // brings both coroutines to their first wait, so that a later advance() finds a sleep to wake.
    AsyncStream<AudioRouteEvent> stream = test::complete(context, callActor(monitor->strand(), monitor->start()));
    asio::co_spawn(context, routeCollect(std::move(stream), events, ended), asio::detached);
    test::runReady(context);
  }
  // Moving the clock makes a sleep due, but the loop resumes only when the context runs. Doing
  // both here means that reads and events are up to date on return.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    test::runReady(context);
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<ScriptedRoute> route = std::make_shared<ScriptedRoute>();
  // Uses the route, clock and context declared above and is used by the monitor below, so the
  // order of these members matters. The 1s is the sampling interval.
  SystemAudioRouteMonitorFactory factory{route, clock, 1s, context.get_executor()};
  std::shared_ptr<AudioRouteMonitor> monitor = factory.makeMonitor();
  std::shared_ptr<RouteEvents> events = std::make_shared<RouteEvents>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

TEST_F(SystemAudioRouteMonitorTest, SamplesOnceASecondAndReportsEachChangeOnce) {
  startCollecting();
  EXPECT_EQ(route->reads, 1) << "the baseline";
  // One millisecond short of the interval there must be no second read. The 1 ms added below
  // completes it.
  advance(999ms);
  EXPECT_EQ(route->reads, 1);

  route->route.outputDevice = 50;
  advance(1ms);
  EXPECT_EQ(*events, RouteEvents{AudioRouteEvent::outputChanged});
  advance(1s);
  EXPECT_EQ(*events, RouteEvents{AudioRouteEvent::outputChanged}) << "a lasting change is reported once";

  // Changed and changed back between two samples: nothing to report.
  route->route.inputDevice = 9;
  route->route.inputDevice = 41;
  advance(1s);
  EXPECT_EQ(events->size(), 1u);
  // The baseline and the samples at 1, 2 and 3 seconds make four reads.
  EXPECT_EQ(route->reads, 4);

  test::complete(context, callActor(monitor->strand(), monitor->stop()));
  test::runReady(context);
  EXPECT_TRUE(*ended);
  // A running monitor would report this change, and five intervals pass for it to do so.
  route->route.microphonePermissionGranted = false;
  advance(5s);
  EXPECT_EQ(route->reads, 4) << "a stopped monitor samples nothing";
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

// A monitor can be started once. Later calls to start() still answer with a stream, but one that
// has already ended, both while the first runs and after stop().
TEST_F(SystemAudioRouteMonitorTest, ASecondStartGetsAnEndedStreamAndTheFirstKeepsWorking) {
  startCollecting();
  AsyncStream<AudioRouteEvent> second = test::complete(context, callActor(monitor->strand(), monitor->start()));
  EXPECT_EQ(test::complete(context, second.next()), std::nullopt);

  // This change comes after the refused start and must still reach the first collector, so that
  // start may not take over the stream.
  route->route.microphonePermissionGranted = false;
  advance(1s);
  EXPECT_EQ(*events, RouteEvents{AudioRouteEvent::microphonePermissionRevoked});

  test::complete(context, callActor(monitor->strand(), monitor->stop()));
  AsyncStream<AudioRouteEvent> afterStop = test::complete(context, callActor(monitor->strand(), monitor->start()));
  EXPECT_EQ(test::complete(context, afterStop.next()), std::nullopt) << "a stopped monitor stays stopped";
}

TEST_F(SystemAudioRouteMonitorTest, ReleasingTheMonitorEndsItsSampling) {
  startCollecting();
  // The sampling loop must not keep its monitor alive while it sleeps. If it did, this reset would
  // release nothing and the next second would bring another read.
  monitor.reset();
  advance(1s);
  test::runReady(context);
  EXPECT_TRUE(*ended) << "the stream ends with its monitor";
  EXPECT_EQ(route->reads, 1);
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

// Zero reads also show that making a monitor takes no sample; the baseline belongs to start().
TEST_F(SystemAudioRouteMonitorTest, StoppingAMonitorThatNeverStartedIsHarmless) {
  test::complete(context, callActor(monitor->strand(), monitor->stop()));
  EXPECT_EQ(route->reads, 0);
}

}  // namespace
}  // namespace lw
