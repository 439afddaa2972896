/*
 * Plays short scripts of calls against a CaptureHealthMonitor and checks what each call answers
 * and what health the monitor reports right after it. run() builds the context, the monitor and
 * the result, spawns drive() and runs the context; drive() makes the calls one at a time on the
 * monitor's strand. Each finished step adds one entry to both result vectors, so the tests index
 * them by the step's position in the script.
 */
#include "capture/CaptureHealthMonitor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <vector>

#include "core/async/ActorCall.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using HealthEvents = std::vector<CaptureHealthEvent>;
using Health = CaptureHealthMonitor::Health;

// answers[i] and health[i] belong to step i. Healthy and stop steps record an empty answer, which
// keeps the two vectors in step.
struct Recorded {
  std::vector<HealthEvents> answers;
  std::vector<Health> health;
};

// One step of a script: what the session asks of the monitor.
enum class Step { healthy, degrade, fail, stop };
struct Call {
  Step step;
  CaptureTrack track;
  // Passed on only by degrade and fail.
  CaptureGapReason reason = CaptureGapReason::unknown;
};

// The script is taken by value so that it lives in the coroutine across its suspensions. The
// monitor and the result are borrowed and must stay alive until the last step is recorded.
asio::awaitable<void> drive(CaptureHealthMonitor* monitor, std::vector<Call> script, Recorded* recorded) {
  for (const Call& call : script) {
    HealthEvents events;
    switch (call.step) {
      case Step::healthy:
        co_await callActor(monitor->strand(), monitor->markHealthy(call.track));
        break;
      case Step::degrade:
        events = co_await callActor(monitor->strand(), monitor->recordDegradation(call.track, call.reason));
        break;
      case Step::fail:
        events = co_await callActor(monitor->strand(), monitor->recordFailure(call.track, call.reason));
        break;
      case Step::stop:
        co_await callActor(monitor->strand(), monitor->markStopped(call.track));
        break;
    }
    recorded->answers.push_back(events);
    // Read before the next step starts, so the snapshot shows this step's effect and no later one.
    recorded->health.push_back(co_await callActor(monitor->strand(), monitor->health()));
  }
}

Recorded run(std::vector<Call> script) {
  asio::io_context context;
  CaptureHealthMonitor monitor(makeStrand(context.get_executor()));
  Recorded recorded;
  // Detached drops an exception from the script, so a step that throws shows only as missing
  // entries; the size assertions in the tests catch that.
  asio::co_spawn(context, drive(&monitor, std::move(script), &recorded), asio::detached);
  test::runReady(context);
  return recorded;
}

constexpr auto mic = CaptureTrack::microphone;
constexpr auto sys = CaptureTrack::system;

TEST(CaptureHealthMonitorTest, BothTracksFailedIsReportedOnceByTheSecondFailure) {
  Recorded r = run({
      {Step::healthy, mic},
      {Step::degrade, mic, CaptureGapReason::routeChanged},
      {Step::degrade, mic, CaptureGapReason::recovery},
      {Step::fail, mic, CaptureGapReason::sourceUnavailable},
      {Step::fail, mic, CaptureGapReason::unknown},
      {Step::degrade, mic, CaptureGapReason::routeChanged},
      {Step::healthy, sys},
      {Step::fail, sys, CaptureGapReason::permissionRevoked},
      {Step::fail, sys, CaptureGapReason::permissionRevoked},
  });
  ASSERT_EQ(r.answers.size(), 9u);
  EXPECT_EQ(r.answers[0], HealthEvents{});
  EXPECT_EQ(r.answers[1], (HealthEvents{health_event::TrackDegraded{mic, CaptureGapReason::routeChanged}}));
  EXPECT_EQ(r.answers[2], (HealthEvents{health_event::TrackDegraded{mic, CaptureGapReason::recovery}}))
      << "a degraded track degrades again";
  EXPECT_EQ(r.answers[3], (HealthEvents{health_event::TrackFailed{mic, CaptureGapReason::sourceUnavailable}}));
  EXPECT_EQ(r.answers[4], HealthEvents{}) << "an already failed track reports nothing";
  EXPECT_EQ(r.answers[5], HealthEvents{}) << "a failed track is not degraded";
  // The microphone failed at step 3, so this first system failure brings both events, the track's
  // own first.
  EXPECT_EQ(r.answers[7], (HealthEvents{health_event::TrackFailed{sys, CaptureGapReason::permissionRevoked},
                                  health_event::BothTracksFailed{}}));
  EXPECT_EQ(r.answers[8], HealthEvents{});
  // The first failure's reason stays: neither the second failure (unknown) nor the degradation
  // (routeChanged) replaced it.
  EXPECT_EQ(r.health[5].at(mic), CaptureTrackHealth(track_health::Failed{CaptureGapReason::sourceUnavailable}));
  EXPECT_EQ(r.health[6].at(sys), CaptureTrackHealth(track_health::Healthy{}));
}

TEST(CaptureHealthMonitorTest, StoppingNeverHidesAFailure) {
  Recorded r = run({
      {Step::stop, mic},  // first entry shows the starting state being replaced
      {Step::fail, sys, CaptureGapReason::unknown},
      {Step::stop, sys},
      {Step::healthy, sys},
  });
  ASSERT_EQ(r.health.size(), 4u);
  EXPECT_EQ(r.health[0], (Health{{mic, track_health::Stopped{}}, {sys, track_health::Starting{}}}));
  // The stop at step 2 leaves the failure from step 1 and its reason in place.
  EXPECT_EQ(r.health[2].at(sys), CaptureTrackHealth(track_health::Failed{CaptureGapReason::unknown}));
  EXPECT_EQ(r.health[3].at(sys), CaptureTrackHealth(track_health::Healthy{})) << "marking healthy sets it whatever it was";
}

}  // namespace
}  // namespace lw
