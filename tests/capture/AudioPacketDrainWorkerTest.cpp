/*
 * Drives a drain worker against a real packet queue and a pipeline that writes down each call,
 * with time moved by hand. Tests enqueue packets, or have the queue refuse them, and tick() then
 * advances the manual clock and runs what the context has ready. Packets and loss reports show up
 * in the pipeline's `calls`; its answers land in `emitted` through the sink, or in the optional
 * handed to a stop. The context moves only when a test runs it, so a check belongs after runReady.
 */
#include "capture/AudioPacketDrainWorker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<CapturePipelineEvent>;

// The frame count goes unconverted into the millisecond field, so a recorded loss can be matched
// by number: 80 dropped frames read back as a gap of 80.
CaptureGap gapOf(std::int64_t frames, CaptureGapReason reason) {
  CaptureGap gap;
  gap.track = CaptureTrack::microphone;
  gap.durationMilliseconds = frames;
  gap.reason = reason;
  return gap;
}

// Records every call in order. Overflows, finishing and recovery answer an event each, so the
// test sees which answers reach the sink and which go back to the caller of a stop.
class RecordingPipeline final : public TrackCapturePipelining {
 public:
  explicit RecordingPipeline(ActorStrand strand) : strand_(std::move(strand)) {}
  const ActorStrand& strand() const override { return strand_; }

  asio::awaitable<Events> ingest(CapturedAudioPacket packet) override {
    // Recorded before any stall, so a packet that is being held already shows in `calls`.
    calls.push_back("ingest " + std::to_string(packet.sampleTime));
    // As a part commit waiting on a slow spool holds the pipeline.
    if (Sleeper* stall = std::exchange(stallNextIngestOn, nullptr)) co_await stall->sleep(std::chrono::hours(1));
    co_return Events{};
  }
  asio::awaitable<Events> recordOverflow(std::uint64_t droppedFrames, AudioSampleFormat format) override {
    calls.push_back("overflow " + std::to_string(droppedFrames) + " at " + std::to_string(format.sampleRate));
    co_return Events{pipeline_event::Gap{gapOf(static_cast<std::int64_t>(droppedFrames), CaptureGapReason::writerOverflow)}};
  }
  asio::awaitable<Events> finish(std::optional<CaptureGapReason> reason) override {
    calls.push_back("finish " + std::string(reason ? toString(*reason) : "-"));
    // Without a reason the answer says `unknown` while `calls` says "-", which keeps a plain stop
    // apart from one given a reason.
    co_return Events{pipeline_event::TrackDegraded{CaptureTrack::microphone, reason.value_or(CaptureGapReason::unknown)}};
  }
  asio::awaitable<Events> beginRecovery(RecoveryBoundary boundary) override {
    calls.push_back("recovery " + std::string(toString(boundary.reason)));
    co_return Events{pipeline_event::Gap{gapOf(0, boundary.reason)}};
  }

  std::vector<std::string> calls;
  // Holds up one ingest only: the exchange clears it before the sleep begins, so later packets
  // pass straight through.
  Sleeper* stallNextIngestOn = nullptr;

 private:
  ActorStrand strand_;
};

// A free coroutine with its arguments in its own frame: the sink lambda merely calls it, so
// nothing depends on the lambda's captures once it has returned. `sink` must outlive the
// coroutine.
asio::awaitable<void> collect(std::vector<Events>* sink, Events events) {
  sink->push_back(std::move(events));
  co_return;
}

// The shared pointer is taken by value so the worker lives until its stop has finished. `answer`
// is written only then, so an empty optional means the stop is still waiting.
asio::awaitable<void> stopWorker(std::shared_ptr<AudioPacketDrainWorker> worker, std::optional<CaptureGapReason> reason,
                                 std::optional<Events>* answer) {
  *answer = co_await worker->stop(reason);
}

asio::awaitable<void> stopWorkerForRecovery(std::shared_ptr<AudioPacketDrainWorker> worker,
                                            AudioPacketDrainWorker::RecoveryBoundary boundary,
                                            std::optional<Events>* answer) {
  *answer = co_await worker->stopForRecovery(boundary);
}

class AudioPacketDrainWorkerTest : public ::testing::Test {
 protected:
  AudioPacketDrainWorkerTest() {
    pipeline = std::make_shared<RecordingPipeline>(makeStrand(context.get_executor()));
    worker = AudioPacketDrainWorker::make(
        CaptureTrack::microphone, queue, pipeline,
        [sink = &emitted](Events events) { return collect(sink, std::move(events)); }, ticker, kMaxBufferedFrames);
  }
  // A worker still running ends its tasks while the context can still run them.
  ~AudioPacketDrainWorkerTest() override {
    worker.reset();
    test::runReady(context);
  }

  // A packet of `frames` mono frames at `sampleTime`.
  bool push(std::int64_t sampleTime, std::uint32_t frames = 10) {
    // Mono float, so ten frames make 40 bytes; the queue checks that the byte size fits the frame
    // count.
    std::vector<float> values(frames, 0.25f);
    CapturedAudioBuffer buffer{1, values.data(), static_cast<std::uint32_t>(values.size() * sizeof(float))};
    return queue->enqueue({&buffer, 1}, frames, static_cast<double>(sampleTime), 1'000);
  }
  // A packet the queue must drop: it carries no sample time.
  void drop(std::uint32_t frames) {
    std::vector<float> values(frames, 0.0f);
    CapturedAudioBuffer buffer{1, values.data(), static_cast<std::uint32_t>(values.size() * sizeof(float))};
    // ASSERT macros need a function returning void, and a failure leaves only this helper, not the
    // calling test.
    ASSERT_FALSE(queue->enqueue({&buffer, 1}, frames, std::nullopt, 1'000));
  }
  void tick(std::chrono::nanoseconds by) {
    clock.advance(by);
    test::runReady(context);
  }
  Events stop(std::optional<CaptureGapReason> reason) {
    std::optional<Events> answer;
    asio::co_spawn(context, stopWorker(worker, reason, &answer), asio::detached);
    test::runReady(context);
    EXPECT_TRUE(answer) << "the stop did not complete";
    return answer.value_or(Events{});
  }

  // Five packets of ten frames.
  static constexpr std::uint64_t kMaxBufferedFrames = 50;

  // Declared first, so it is destroyed last: the strands, ticker and clock below are built on it
  // or used by its tasks. The initialisers below also rely on this order.
  asio::io_context context;
  test::ManualClock clock;  // destroyed before the context
  std::shared_ptr<CaptureDrainTicker> ticker = CaptureDrainTicker::make(makeStrand(context.get_executor()), clock);
  // Eight slots hold seven packets, since a ring takes one fewer than its slots. 4,096 bytes per
  // slot make room for 1,024 mono frames.
  std::shared_ptr<BoundedAudioPacketQueue> queue =
      std::make_shared<BoundedAudioPacketQueue>(kDefaultCaptureFormat, 8, 4'096);
  std::shared_ptr<RecordingPipeline> pipeline;
  // One entry per call of the sink, so the tests also see how answers were grouped.
  std::vector<Events> emitted;
  std::shared_ptr<AudioPacketDrainWorker> worker;
};

using Calls = std::vector<std::string>;

TEST_F(AudioPacketDrainWorkerTest, DrainsTheQueueEveryTenMilliseconds) {
  EXPECT_EQ(worker->label(), "com.lumenwarden.companion.capture-drain.microphone");
  worker->start();
  worker->start();
  test::runReady(context);
  EXPECT_EQ(clock.pendingSleepCount(), 1u) << "starting twice installs one timer";

  ASSERT_TRUE(push(0));
  // Enqueuing alone must not wake the worker; only the clock does.
  test::runReady(context);
  tick(9ms);
  EXPECT_EQ(pipeline->calls, Calls{}) << "nothing before the next tick";
  tick(1ms);
  EXPECT_EQ(pipeline->calls, Calls{"ingest 0"});

  ASSERT_TRUE(push(10));
  ASSERT_TRUE(push(20));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, (Calls{"ingest 0", "ingest 10", "ingest 20"})) << "each tick empties the queue, in order";
  tick(50ms);
  EXPECT_EQ(pipeline->calls.size(), 3u);
  EXPECT_EQ(emitted, std::vector<Events>{}) << "empty answers are not passed on, and without drops no overflow";

  worker->start();
  test::runReady(context);
  EXPECT_EQ(clock.pendingSleepCount(), 1u);

  // A worker dropped without a stop ends its timer too.
  worker.reset();
  test::runReady(context);
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

TEST_F(AudioPacketDrainWorkerTest, DropsAreReportedRightBeforeTheNextPacketAndAtTheFinalFlush) {
  worker->start();
  test::runReady(context);
  ASSERT_TRUE(push(0));
  drop(50);
  drop(30);
  // Packet 0 covers ten frames and the two drops lose 50 + 30, so the next packet starts at 90.
  // The worker reports both drops as one loss of 80.
  ASSERT_TRUE(push(90));
  ASSERT_TRUE(push(100));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, (Calls{"ingest 0", "overflow 80 at 48000", "ingest 90", "ingest 100"}));
  EXPECT_EQ(emitted, (std::vector<Events>{{pipeline_event::Gap{gapOf(80, CaptureGapReason::writerOverflow)}}}));

  // Drops after the last packet surface once, at the final flush, before the pipeline ends.
  ASSERT_TRUE(push(110));
  // No tick follows, so packet 110 and these 20 frames can reach the pipeline only through the
  // flush inside stop().
  drop(20);
  Events answer = stop(std::nullopt);
  EXPECT_EQ(pipeline->calls, (Calls{"ingest 0", "overflow 80 at 48000", "ingest 90", "ingest 100", "ingest 110",
                                    "overflow 20 at 48000", "finish -"}));
  EXPECT_EQ(answer, (Events{pipeline_event::TrackDegraded{CaptureTrack::microphone, CaptureGapReason::unknown}}));
  ASSERT_EQ(emitted.size(), 2u) << "the finish answer goes to the caller, not the sink";
  EXPECT_EQ(emitted[1], (Events{pipeline_event::Gap{gapOf(20, CaptureGapReason::writerOverflow)}}));

  // Stopped for good: no timer, and a later start does nothing.
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
  worker->start();
  // The queue still accepts packets after the stop; the call count staying at seven shows that
  // nobody drains them.
  ASSERT_TRUE(push(200));
  tick(100ms);
  EXPECT_EQ(pipeline->calls.size(), 7u);
}

TEST_F(AudioPacketDrainWorkerTest, AStalledPipelineBuffersNoMoreThanTheBoundAndTheRestBecomesAGap) {
  worker->start();
  test::runReady(context);
  // The manual clock doubles as the sleeper, so the held ingest returns only when the test
  // advances an hour.
  pipeline->stallNextIngestOn = &clock;
  ASSERT_TRUE(push(0));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, Calls{"ingest 0"});

  // While the first packet is held, the bound's worth waits; the rest and what the queue drops
  // meanwhile are lost.
  for (std::int64_t time = 10; time < 50; time += 10) ASSERT_TRUE(push(time));
  tick(10ms);
  // The held packet counts towards the bound: its 10 frames and the 40 waiting make 50, so this
  // one no longer fits. Lost are 10 here, 5 dropped by the queue, then 10 at 65 and 10 at 75,
  // which makes 35 and puts the next packet at 85. The loss mark on packet 65 must survive
  // although the packet itself is discarded.
  ASSERT_TRUE(push(50));
  drop(5);
  ASSERT_TRUE(push(65));
  tick(10ms);
  ASSERT_TRUE(push(75));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, Calls{"ingest 0"});

  clock.advance(std::chrono::hours(1));
  test::runReady(context);
  ASSERT_TRUE(push(85));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, (Calls{"ingest 0", "ingest 10", "ingest 20", "ingest 30", "ingest 40",
                                    "overflow 35 at 48000", "ingest 85"}));
  EXPECT_EQ(emitted, (std::vector<Events>{{pipeline_event::Gap{gapOf(35, CaptureGapReason::writerOverflow)}}}));
}

TEST_F(AudioPacketDrainWorkerTest, DropsBeforeTheFirstPacketReachThePipelineFirst) {
  // Has to precede the first accepted packet, after which the queue refuses a new rate.
  queue->configureSampleRate(16'000);
  drop(40);
  ASSERT_TRUE(push(40));
  // No tick is needed here: a worker drains once as soon as it starts, then every ten
  // milliseconds.
  worker->start();
  test::runReady(context);
  EXPECT_EQ(pipeline->calls, (Calls{"overflow 40 at 16000", "ingest 40"})) << "the report carries the queue's format";
  EXPECT_EQ(emitted, (std::vector<Events>{{pipeline_event::Gap{gapOf(40, CaptureGapReason::writerOverflow)}}}));
}

TEST_F(AudioPacketDrainWorkerTest, RecoveryBeginsOnlyAfterEveryQueuedPacketWasIngested) {
  worker->start();
  test::runReady(context);
  ASSERT_TRUE(push(0));
  ASSERT_TRUE(push(10));
  AudioPacketDrainWorker::RecoveryBoundary boundary{CaptureGapReason::routeChanged, 1'000, 10, {125, 3}};
  std::optional<Events> answer;
  // Neither packet has been drained by a tick, so the recovery stop has to flush them itself. It
  // calls beginRecovery in place of finish, and its answer goes to the caller, not the sink.
  asio::co_spawn(context, stopWorkerForRecovery(worker, boundary, &answer), asio::detached);
  test::runReady(context);
  EXPECT_EQ(pipeline->calls, (Calls{"ingest 0", "ingest 10", "recovery route_changed"}));
  EXPECT_EQ(answer, (Events{pipeline_event::Gap{gapOf(0, CaptureGapReason::routeChanged)}}));
  EXPECT_EQ(emitted, std::vector<Events>{});
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

TEST_F(AudioPacketDrainWorkerTest, StoppingAWorkerThatNeverStartedStillEndsThePipeline) {
  ASSERT_TRUE(push(0));
  // Unlike the flush of a started worker, this one reports no overflow: the 25 lost frames leave
  // no call behind.
  drop(25);
  Events answer = stop(CaptureGapReason::sourceUnavailable);
  EXPECT_EQ(pipeline->calls, Calls{"finish source_unavailable"}) << "flushed packets are not ingested";
  EXPECT_EQ(answer, (Events{pipeline_event::TrackDegraded{CaptureTrack::microphone, CaptureGapReason::sourceUnavailable}}));
  EXPECT_EQ(queue->snapshot().depth, 0) << "the flush emptied the queue";

  worker->start();
  ASSERT_TRUE(push(10));
  tick(20ms);
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
  EXPECT_EQ(pipeline->calls.size(), 1u);
}

// Both tracks of a run drain on one timer; a track that stops leaves the timer to the other, and
// the last one stops it.
TEST_F(AudioPacketDrainWorkerTest, TheTracksOfARunShareOneTimer) {
  // Each track has its own queue and pipeline; the ticker and the sink are shared.
  auto systemQueue = std::make_shared<BoundedAudioPacketQueue>(kDefaultCaptureFormat, 8, 4'096);
  auto systemPipeline = std::make_shared<RecordingPipeline>(makeStrand(context.get_executor()));
  auto system = AudioPacketDrainWorker::make(
      CaptureTrack::system, systemQueue, systemPipeline,
      [sink = &emitted](Events events) { return collect(sink, std::move(events)); }, ticker, kMaxBufferedFrames);
  worker->start();
  system->start();
  test::runReady(context);
  EXPECT_EQ(clock.pendingSleepCount(), 1u) << "one timer for both tracks";

  std::vector<float> values(10, 0.5f);
  const CapturedAudioBuffer buffer{1, values.data(), static_cast<std::uint32_t>(values.size() * sizeof(float))};
  ASSERT_TRUE(systemQueue->enqueue({&buffer, 1}, 10, 500.0, 1'000));
  ASSERT_TRUE(push(0));
  tick(10ms);
  EXPECT_EQ(pipeline->calls, Calls{"ingest 0"});
  EXPECT_EQ(systemPipeline->calls, Calls{"ingest 500"});

  stop(std::nullopt);
  EXPECT_EQ(clock.pendingSleepCount(), 1u) << "the other track still drains";
  ASSERT_TRUE(systemQueue->enqueue({&buffer, 1}, 10, 510.0, 1'000));
  tick(10ms);
  EXPECT_EQ(systemPipeline->calls, (Calls{"ingest 500", "ingest 510"}));

  // The stop() helper acts on the fixture's worker only, so this one is spawned by hand.
  std::optional<Events> answer;
  asio::co_spawn(context, stopWorker(system, std::nullopt, &answer), asio::detached);
  test::runReady(context);
  ASSERT_TRUE(answer);
  EXPECT_EQ(clock.pendingSleepCount(), 0u) << "the last track to stop ends the timer";
}

}  // namespace
}  // namespace lw
