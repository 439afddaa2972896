/*
 * Drives the microphone activity monitor on one io_context with a hand-moved clock, so timing is
 * exact and coroutines move on when the test runs the context. A scripted source stands in for the
 * system: the monitor starts it with a generation number and a callback, the test pushes snapshots
 * through that callback, and a collector coroutine appends the states that come out of the
 * observation stream. The summary of a single snapshot is checked separately, without a monitor.
 * After a push or a clock step the context has to be run before results are looked at.
 */
#include "capture/MicrophoneActivityMonitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Process = MicrophoneActivitySnapshot::InputProcess;
using States = std::vector<MicrophoneActivityState>;

constexpr std::int32_t kOwnPid = 500;

MicrophoneActivitySnapshot inputs(std::vector<Process> processes) {
  return MicrophoneActivitySnapshot{MicrophoneActivitySnapshot::Inputs{std::move(processes)}};
}

TEST(SummarizeMicrophoneActivityTest, LeavesOutItsOwnProcessAndLabelsASingleOther) {
  struct Case {
    const char* name;
    MicrophoneActivitySnapshot snapshot;
    MicrophoneActivityState expected;
  };
  // The count leaves out pid 500, and a label goes with a count of one: Meet, Zoom and the own
  // process together give {2, no label}.
  const std::vector<Case> cases = {
      {"unreadable list", MicrophoneActivitySnapshot{MicrophoneActivitySnapshot::Unavailable{}},
       microphone_activity::Unavailable{}},
      {"nobody", inputs({}), microphone_activity::Inactive{}},
      {"only itself", inputs({{kOwnPid, "Companion"}}), microphone_activity::Inactive{}},
      {"one other, named", inputs({{kOwnPid, "Companion"}, {42, "Meet"}}),
       microphone_activity::Active{{1, "Meet"}}},
      {"one other, nameless", inputs({{42, std::nullopt}}), microphone_activity::Active{{1, std::nullopt}}},
      {"unknown pid counts as other", inputs({{std::nullopt, std::nullopt}}),
       microphone_activity::Active{{1, std::nullopt}}},
      {"two others carry no label", inputs({{42, "Meet"}, {43, "Zoom"}, {kOwnPid, "Companion"}}),
       microphone_activity::Active{{2, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeMicrophoneActivity(c.snapshot, kOwnPid), c.expected);
  }
}

// A source on the test's io_context that emits what the test tells it to.
class ScriptedSource final : public MicrophoneActivityObservationSource {
 public:
  explicit ScriptedSource(ActorStrand strand) : strand_(std::move(strand)) {}
  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<void> start(std::uint64_t generation, Emit emit) override {
    starts.push_back(generation);
    generation_ = generation;
    emit_ = std::move(emit);
    co_return;
  }
  // Forgets the generation and the callback, so isStarted() turns false and emit() may not be
  // called until the next start.
  asio::awaitable<void> stop() override {
    ++stops;
    generation_.reset();
    emit_ = nullptr;
    co_return;
  }
  void requestRefresh() override { ++refreshRequests; }

  bool isStarted() const { return generation_.has_value(); }
  void emit(const MicrophoneActivitySnapshot& snapshot) { emitAs(*generation_, snapshot); }
  // Passes a chosen generation through the callback of the newest start, so a test can imitate a
  // late snapshot from an earlier one.
  void emitAs(std::uint64_t generation, const MicrophoneActivitySnapshot& snapshot) { emit_(generation, snapshot); }

  std::vector<std::uint64_t> starts;
  int stops = 0;
  int refreshRequests = 0;

 private:
  ActorStrand strand_;
  std::optional<std::uint64_t> generation_;
  Emit emit_;
};

struct Collected {
  States states;
  bool ended = false;
};

// The coroutine owns the stream and shares the result, so both stay alive while it waits in
// next(). An empty optional ends the loop; `ended` tells a closed stream from a quiet one.
asio::awaitable<void> microphoneCollect(AsyncStream<MicrophoneActivityObservation> stream,
                                        std::shared_ptr<Collected> into) {
  while (std::optional<MicrophoneActivityObservation> observation = co_await stream.next()) {
    into->states.push_back(observation->state);
  }
  into->ended = true;
}

class MicrophoneActivityMonitorTest : public ::testing::Test {
 protected:
  // A refresh sleep still pending at the end would hold its task forever.
  void TearDown() override {
    // Runs also after a test that stopped the monitor itself, so a repeated stop has to complete
    // too.
    test::complete(context, monitor->stop());
    test::runReady(context);
    EXPECT_EQ(clock.pendingSleepCount(), 0u) << "the refresh loop outlived the stop";
  }

  std::shared_ptr<Collected> observe() {
    auto collected = std::make_shared<Collected>();
    AsyncStream<MicrophoneActivityObservation> stream = test::complete(context, monitor->observations());
    asio::co_spawn(context, microphoneCollect(std::move(stream), collected), asio::detached);
    test::runReady(context);
    return collected;
  }
  // The clock moves before the snapshot goes in, so `by` is the time since the previous call's
  // snapshot.
  void emitAfter(Duration by, const MicrophoneActivitySnapshot& snapshot) {
    clock.advance(by);
    source->emit(snapshot);
    test::runReady(context);
  }

  // The context and the clock come before the source and the monitor, which are built from them
  // and so are destroyed first.
  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(makeStrand(context.get_executor()));
  std::shared_ptr<MicrophoneActivityMonitor> monitor =
      MicrophoneActivityMonitor::make(source, kOwnPid, 2s, clock, clock, makeStrand(context.get_executor()));
};

TEST_F(MicrophoneActivityMonitorTest, ChangesPassAtOnceAndAnUnchangedStateAtMostOnceASecond) {
  std::shared_ptr<Collected> collected = observe();
  const MicrophoneActivityState meet = microphone_activity::Active{{1, "Meet"}};
  // The pushes fall at 0, 500, 1000, 1100 and 1200 ms. The one at 1000 is a full second after the
  // one that passed at 0 but half a second after the dropped one, so a drop does not restart the
  // wait.
  emitAfter(0s, inputs({{42, "Meet"}}));
  emitAfter(500ms, inputs({{42, "Meet"}}));  // too soon: dropped
  emitAfter(500ms, inputs({{42, "Meet"}}));  // a second after the last one passed
  emitAfter(100ms, inputs({}));              // a change, however soon
  emitAfter(100ms, MicrophoneActivitySnapshot{MicrophoneActivitySnapshot::Unavailable{}});
  EXPECT_EQ(collected->states, (States{meet, meet, microphone_activity::Inactive{}, microphone_activity::Unavailable{}}));
  EXPECT_FALSE(collected->ended) << "an unreadable list does not end the stream";
}

TEST_F(MicrophoneActivityMonitorTest, RefreshesEveryIntervalWhileObservingAndStopsCleanly) {
  test::complete(context, monitor->stop());
  EXPECT_TRUE(source->starts.empty()) << "a stop while idle starts nothing";

  std::shared_ptr<Collected> collected = observe();
  clock.advance(1999ms);
  test::runReady(context);
  EXPECT_EQ(source->refreshRequests, 0);
  for (int tick = 0; tick < 3; ++tick) {
    // The first step completes the 2 s begun by the 1999 ms above and the next two add 2000 ms, so
    // refreshes fall at 2, 4 and 6 s. Running the context between steps lets the loop begin its
    // next sleep.
    clock.advance(1ms + (tick == 0 ? 0s : 1999ms));
    test::runReady(context);
  }
  EXPECT_EQ(source->refreshRequests, 3);

  test::complete(context, monitor->stop());
  test::runReady(context);
  EXPECT_TRUE(collected->ended);
  EXPECT_FALSE(source->isStarted());
  clock.advance(10s);
  test::runReady(context);
  EXPECT_EQ(source->refreshRequests, 3) << "a stopped monitor asked for refreshes";
}

TEST_F(MicrophoneActivityMonitorTest, ASecondObservationEndsTheFirstAndIgnoresItsGeneration) {
  std::shared_ptr<Collected> first = observe();
  const std::uint64_t firstGeneration = source->starts.back();
  std::shared_ptr<Collected> second = observe();
  EXPECT_TRUE(first->ended);
  ASSERT_EQ(source->starts.size(), 2u);
  EXPECT_NE(source->starts.back(), firstGeneration);

  // The old number arrives through the new callback, so it is the generation that must keep Meet
  // out of the second stream.
  source->emitAs(firstGeneration, inputs({{42, "Meet"}}));
  source->emit(inputs({}));
  test::runReady(context);
  EXPECT_TRUE(first->states.empty());
  EXPECT_EQ(second->states, States{microphone_activity::Inactive{}});
}

TEST_F(MicrophoneActivityMonitorTest, AConsumerThatGoesAwayStopsTheSource) {
  {
    // Nothing reads this stream. Its destruction at the end of the block is the signal, and the
    // run that follows lets the monitor stop the source.
    AsyncStream<MicrophoneActivityObservation> stream = test::complete(context, monitor->observations());
    test::runReady(context);
    EXPECT_TRUE(source->isStarted());
  }
  test::runReady(context);
  EXPECT_FALSE(source->isStarted());
  EXPECT_EQ(clock.pendingSleepCount(), 0u) << "the refresh loop outlived its stream";

  // Gone after a newer stream began: the newer one stays.
  AsyncStream<MicrophoneActivityObservation> dropped = test::complete(context, monitor->observations());
  std::shared_ptr<Collected> kept = observe();
  { AsyncStream<MicrophoneActivityObservation> gone = std::move(dropped); }
  test::runReady(context);
  EXPECT_TRUE(source->isStarted());
  source->emit(inputs({}));
  test::runReady(context);
  EXPECT_EQ(kept->states, States{microphone_activity::Inactive{}});
}

}  // namespace
}  // namespace lw
