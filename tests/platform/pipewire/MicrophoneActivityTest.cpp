/*
 * Checks how microphone use by other applications is noticed, against a private PipeWire server.
 * News comes from PipeWire's thread, but the coroutines run on the fixture's io_context, which
 * moves only while a test turns it; hence the waits through runUntil. The first test compares the
 * raw snapshots of the observation source with the states the monitor derives from them. The
 * second puts a counting wrapper around the monitor and lets a coordinator switch it on and off
 * quickly. The last asks for the microphone permission with a server and without one.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/MicrophoneActivityMonitor.h"
#include "core/async/ActorCall.h"
#include "platform/pipewire/PipeWireMicrophoneActivityObservationSource.h"
#include "platform/pipewire/PipeWireMicrophonePermissionProvider.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "state/AppCoordinator.h"
#include "state/runtime/CoordinatorFakes.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/pipewire/PrivatePipeWire.h"

namespace lw {
namespace {

using test::PrivatePipeWire;
using test::complete;
using namespace std::chrono_literals;
using Process = MicrophoneActivitySnapshot::InputProcess;

// Shared between the test and a detached coroutine, so it is held by shared_ptr; ended tells a
// finished stream from one that is merely quiet.
struct Collected {
  std::vector<MicrophoneActivityState> states;
  bool ended = false;
};

// Both parameters are taken by value and so live in the coroutine's frame, which a detached
// coroutine needs. The loop ends when next() yields no value, that is, when the stream has
// finished.
asio::awaitable<void> collect(AsyncStream<MicrophoneActivityObservation> stream, std::shared_ptr<Collected> into) {
  while (std::optional<MicrophoneActivityObservation> observation = co_await stream.next()) {
    into->states.push_back(observation->state);
  }
  into->ended = true;
}

class MicrophoneActivityTest : public ::testing::Test {
 protected:
  // Runs the context until `done`, at most 10 s: the news comes from PipeWire's thread.
  bool runUntil(const std::function<bool()>& done) {
    // Every poll first runs the handlers that are ready, so done sees the effect of whatever
    // PipeWire's thread has posted by then.
    return PrivatePipeWire::waitUntil(
        [&] {
          test::runReady(context);
          return done();
        },
        30s);
  }

  // The source and the monitor share one strand, so their work never runs at the same time. The
  // process id passed is the test's own: in these tests this process plays the companion.
  std::shared_ptr<MicrophoneActivityMonitor> makeMonitor() {
    ActorStrand strand = makeStrand(context.get_executor());
    return MicrophoneActivityMonitor::make(PipeWireMicrophoneActivityObservationSource::make(strand), ::getpid(),
                                           MicrophoneActivityMonitor::kProductionRefreshInterval, clock, clock, strand);
  }

  asio::io_context context;
  // Changes come from the graph; the refresh fallback is not what these tests wait for.
  test::ManualClock clock;
};

// The companion's own stream and a recorder of the system mix are both running before the monitor
// starts, so its very first state already has to leave both out.
TEST_F(MicrophoneActivityTest, AnotherApplicationRecordingTheSourceIsReportedAndTheCompanionNever) {
  PrivatePipeWire server;
  // The companion's own microphone capture, and another application recording the system mix.
  test::SeededRandomSource random{7};
  SystemCaptureSourceFactory factory{context.get_executor(), random};
  // A real capture from this process, so the graph holds a microphone stream with the very id the
  // monitor is told to ignore.
  std::shared_ptr<MicrophoneCapturer> own = factory.makeMicrophoneCapturer(std::make_shared<BoundedAudioPacketQueue>(
      kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
      BoundedAudioPacketQueue::kProductionSlotCapacity));
  complete(context, own->start());
  pid_t mixRecorder = server.startRecorder("Mix Recorder", /*fromSinkMonitor=*/true);
  // Without this wait, the later check that the mix recorder is not listed could pass merely
  // because its stream had not appeared yet.
  ASSERT_TRUE(runUntil([&] { return server.dump().find("Mix Recorder") != std::string::npos; }));

  // The source itself lists the companion: leaving it out is the monitor's work.
  auto source = PipeWireMicrophoneActivityObservationSource::make(makeStrand(context.get_executor()));
  auto snapshots = std::make_shared<std::vector<MicrophoneActivitySnapshot>>();
  complete(context, callActor(source->strand(),
                              source->start(1, [snapshots](std::uint64_t, MicrophoneActivitySnapshot snapshot) {
                                snapshots->push_back(std::move(snapshot));
                              })));
  // Looks at the latest snapshot only, because an application that has stopped may still be in
  // older ones. A null name matches on the process id alone, and a snapshot that holds no input
  // list counts as not found.
  auto latestHas = [&](std::int32_t pid, const char* name) {
    if (snapshots->empty()) return false;
    const auto* inputs = std::get_if<MicrophoneActivitySnapshot::Inputs>(&snapshots->back().value);
    if (inputs == nullptr) return false;
    for (const Process& process : inputs->processes) {
      if (process.pid == pid && (name == nullptr || process.displayLabel == name)) return true;
    }
    return false;
  };
  // Seeing the own stream first proves that the source is delivering input lists, which gives the
  // absence checked next its meaning.
  ASSERT_TRUE(runUntil([&] { return latestHas(::getpid(), nullptr); })) << "the companion's own stream was not seen";
  EXPECT_FALSE(latestHas(mixRecorder, nullptr)) << "recording the system mix is no microphone input";

  std::shared_ptr<MicrophoneActivityMonitor> monitor = makeMonitor();
  auto collected = std::make_shared<Collected>();
  asio::co_spawn(context, collect(complete(context, monitor->observations()), collected), asio::detached);
  // From here on states is never empty, which the calls of back() below rely on.
  ASSERT_TRUE(runUntil([&] { return !collected->states.empty(); }));
  EXPECT_EQ(collected->states.back(), MicrophoneActivityState{microphone_activity::Inactive{}});

  const MicrophoneActivityState meetingRoom = microphone_activity::Active{{1, "Meeting Room"}};
  pid_t meeting = server.startRecorder("Meeting Room");
  ASSERT_TRUE(runUntil([&] { return isActive(collected->states.back()); })) << "the recorder was not reported";
  EXPECT_EQ(collected->states.back(), meetingRoom);
  // This source is separate from the one inside the monitor and may learn of the recorder a moment
  // later, so its snapshot is waited for as well.
  EXPECT_TRUE(runUntil([&] { return latestHas(meeting, "Meeting Room"); })) << "its process id was not reported";

  server.stopRecorder(meeting);
  ASSERT_TRUE(runUntil([&] { return !isActive(collected->states.back()); }));
  EXPECT_EQ(collected->states.back(), MicrophoneActivityState{microphone_activity::Inactive{}});
  // The checks on the latest state would miss a short wrong report in between; this goes through
  // the whole history, so the companion or the mix recorder showing up even once fails the test.
  for (const MicrophoneActivityState& state : collected->states) {
    if (isActive(state)) {
      EXPECT_EQ(state, meetingRoom);
    }
  }

  // Stopping the monitor has to finish its stream as well, which shows when collect leaves its
  // loop.
  complete(context, monitor->stop());
  EXPECT_TRUE(runUntil([&] { return collected->ended; }));
  // The directly started source is not the monitor's, so it needs a stop of its own, on its own
  // strand.
  complete(context, callActor(source->strand(), source->stop()));
  complete(context, own->stop());
}

// Passes every call on to the real monitor and notes whether a stream was asked for, or a stop
// begun, while another stop was still running.
class CheckedMonitor final : public MicrophoneActivityMonitoring {
 public:
  explicit CheckedMonitor(std::shared_ptr<MicrophoneActivityMonitor> real) : real_(std::move(real)) {}

  asio::awaitable<AsyncStream<MicrophoneActivityObservation>> observations() override {
    if (stopsRunning > 0) ++overlaps;
    ++observationsAsked;
    co_return co_await real_->observations();
  }
  asio::awaitable<void> stop() override {
    // The count is compared before it is raised: a lone stop sees 0, while one begun during
    // another sees 1 and is noted as an overlap. It falls again only once the real stop has
    // returned.
    if (stopsRunning++ > 0) ++overlaps;
    co_await real_->stop();
    --stopsRunning;
    ++stopsFinished;
  }

  int stopsRunning = 0;
  int stopsFinished = 0;
  int observationsAsked = 0;
  int overlaps = 0;

 private:
  std::shared_ptr<MicrophoneActivityMonitor> real_;
};

// Monitoring runs at first and is then switched off, on, off and on. Both cases need two stops,
// but the number of streams depends on whether the middle start got to run.
TEST_F(MicrophoneActivityTest, MonitoringSwitchedQuicklyThroughTheCoordinatorNeverAsksBeforeAStopHasEnded) {
  PrivatePipeWire server;
  struct Case {
    const char* name;
    bool passBetweenChanges;  // without one, the second start is cancelled before it has run
    int streamsAsked;
  };
  // With a pass between, the initial start and both switches to on each ask for a stream, which
  // makes 3. Back to back, the first switch to on is cancelled before it runs, which leaves 2.
  // Each case has a fresh monitor, so its counts begin at zero.
  for (const Case& c : {Case{"back to back", false, 2}, Case{"a pass between", true, 3}}) {
    SCOPED_TRACE(c.name);
    auto monitor = std::make_shared<CheckedMonitor>(makeMonitor());
    // How many streams had been asked for when the latest report arrived.
    auto reportedFromStream = std::make_shared<int>(0);
    std::deque<bool> switches;

    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = std::make_shared<test::RecordingEffectHandler>();
    auto stores = std::make_shared<test::RecordingStores>();
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    services.microphoneStopSleeper = &clock;
    services.pairingAttemptSleeper = &clock;
    services.bootstrapSleeper = &clock;
    services.microphoneActivityMonitor = monitor;
    services.clock = &clock;
    services.newUuid = [] { return Uuid(Uuid::Bytes{}); };
    // Replaces the real transition: whatever the intent, the next queued value becomes the
    // monitoring preference. The intent sent below is therefore only a carrier.
    services.transitions.onUserIntent = [&switches](const AppState& state, const UserIntent&, const TransitionContext&) {
      AppState next = state;
      next.recordingAutomationPreferences.monitorsMicrophoneActivity = switches.front();
      switches.pop_front();
      return TransitionResult::accepted(std::move(next));
    };
    services.transitions.onServiceEvent = [reportedFromStream, monitor](const AppState& state, const ServiceEvent& event,
                                                                        const TransitionContext&) {
      // Notes the number of streams at the moment of a report, so waiting on it proves that the
      // latest stream delivers and was not merely asked for.
      if (event.is<event::MicrophoneActivityChanged>()) *reportedFromStream = monitor->observationsAsked;
      return TransitionResult::accepted(state);
    };
    // The first report is awaited before any switch is sent, so monitoring has to be on in this
    // starting state already.
    AppState monitoring;
    monitoring.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
    std::shared_ptr<AppCoordinator> coordinator = AppCoordinator::make(monitoring, std::move(services));
    ASSERT_TRUE(runUntil([&] { return *reportedFromStream == 1; })) << "monitoring never reported";

    for (bool on : {false, true, false, true}) {
      // Queued before the intent is sent, because the transition takes the front of the queue and
      // must not find it empty.
      switches.push_back(on);
      coordinator->send(StateMachineInput{UserIntent{intent::ContinueOnboarding{}}});
      // Lets the change just sent take effect before the next one; otherwise all four are sent
      // before the context runs again.
      if (c.passBetweenChanges) test::runReady(context);
    }
    ASSERT_TRUE(runUntil([&] { return *reportedFromStream == c.streamsAsked; }))
        << "monitoring did not come back: " << monitor->observationsAsked << " streams asked";
    EXPECT_EQ(monitor->overlaps, 0) << "a stream was asked for, or a stop begun, before a stop had ended";
    EXPECT_EQ(monitor->stopsFinished, 2);

    // Terminating stops the last stream, which makes the third stop. It is waited for so that no
    // stop is still running when the locals of this round go away.
    coordinator->terminate();
    ASSERT_TRUE(runUntil([&] { return monitor->stopsFinished == 3 && monitor->stopsRunning == 0; }));
  }
}

TEST_F(MicrophoneActivityTest, ThePermissionIsGrantedWithADefaultSourceAndUnknownWithoutAServer) {
  // Builds a new permission object for each question, so the second answer cannot be one
  // remembered from the first.
  auto askOnce = [&] {
    auto permission = SystemDiagnosticMicrophonePermission::make(
        std::make_shared<PipeWireMicrophonePermissionProvider>(context.get_executor()),
        makeStrand(context.get_executor()));
    return complete(context, permission->request());
  };
  {
    // The inner scope ends the server before the second question is asked.
    PrivatePipeWire server;
    EXPECT_EQ(askOnce(), DiagnosticMicrophonePermissionStatus::authorized);
  }
  test::TempDirectory empty;
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  // With no server nothing is known about the microphone, so the answer is unknown and not a
  // refusal.
  EXPECT_EQ(askOnce(), DiagnosticMicrophonePermissionStatus::unknown);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lw
