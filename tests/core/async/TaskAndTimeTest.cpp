#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

#include <time.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/SystemClock.h"
#include "core/async/SystemSleeper.h"
#include "core/async/Task.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// "done" when the sleep ran out, "cancelled" when it was cancelled.
asio::awaitable<void> sleepAndRecord(Sleeper* sleeper, Duration duration, std::string name,
                                     std::vector<std::string>* log) {
  try {
    co_await sleeper->sleep(duration);
    log->push_back(name + " done");
  } catch (const asio::system_error& e) {
    log->push_back(name + (e.code() == asio::error::operation_aborted ? " cancelled" : " failed"));
  }
}

TEST(ManualClockTest, CompletesSleepsOnlyOnAdvanceInDeadlineOrder) {
  asio::io_context context;
  test::ManualClock clock;
  const ContinuousInstant start = clock.continuousNow();
  const WallDate wallStart = clock.wallNow();
  std::vector<std::string> log;
  auto spawn = [&](Duration duration, std::string name) {
    spawnTask(context.get_executor(), sleepAndRecord(&clock, duration, std::move(name), &log));
  };
  spawn(3s, "a");
  spawn(1s, "b");
  spawn(2s, "c");
  spawn(1s, "d");
  spawn(0s, "now");

  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"now done"}));
  EXPECT_EQ(clock.pendingSleepCount(), 4u);

  clock.advance(999ms);
  test::runReady(context);
  EXPECT_EQ(log.size(), 1u);

  clock.advance(1ms);
  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"now done", "b done", "d done"}));

  clock.advance(10s);
  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"now done", "b done", "d done", "c done", "a done"}));
  EXPECT_EQ(clock.continuousNow() - start, 11s);
  EXPECT_EQ(clock.wallNow() - wallStart, 11s);
}

TEST(ManualClockTest, CancelledSleepEndsAtOnceWithoutTimeMoving) {
  asio::io_context context;
  test::ManualClock clock;
  std::vector<std::string> log;
  TaskHandle cancelled = spawnTask(context.get_executor(), sleepAndRecord(&clock, 1h, "cancelled", &log));
  TaskHandle kept = spawnTask(context.get_executor(), sleepAndRecord(&clock, 1h, "kept", &log));
  test::runReady(context);

  cancelled.cancel();
  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled cancelled"}));
  EXPECT_TRUE(cancelled.isFinished());
  EXPECT_FALSE(kept.isFinished());
  EXPECT_EQ(clock.pendingSleepCount(), 1u);

  clock.advance(1h);
  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled cancelled", "kept done"}));
  cancelled.cancel();  // after the end: nothing happens
  test::runReady(context);
}

TEST(SystemSleeperTest, CancelledSleepEndsAtOnceAndZeroSleepCompletes) {
  asio::io_context context;
  SystemSleeper sleeper;
  std::vector<std::string> log;
  TaskHandle longSleep = spawnTask(context.get_executor(), sleepAndRecord(&sleeper, 24h, "long", &log));
  spawnTask(context.get_executor(), sleepAndRecord(&sleeper, 0s, "zero", &log));
  test::runReady(context);
  EXPECT_EQ(log, (std::vector<std::string>{"zero done"}));

  longSleep.cancel();
  context.run();  // returns only once the long sleep has ended
  EXPECT_EQ(log, (std::vector<std::string>{"zero done", "long cancelled"}));
}

asio::awaitable<void> failAfterSleeping(Sleeper* sleeper) {
  co_await sleeper->sleep(1s);
  throw std::logic_error("a fault");
}

TEST(TaskTest, AFaultEscapesTheRunButACancellationDoesNot) {
  asio::io_context context;
  test::ManualClock clock;
  TaskHandle cancelled = spawnTask(context.get_executor(), failAfterSleeping(&clock));
  spawnTask(context.get_executor(), failAfterSleeping(&clock));
  test::runReady(context);
  cancelled.cancel();
  EXPECT_NO_THROW(test::runReady(context));
  EXPECT_TRUE(cancelled.isFinished());

  clock.advance(1s);
  EXPECT_THROW(test::runReady(context), std::logic_error);
}

ContinuousInstant bootTime() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return ContinuousInstant{std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec}};
}

TEST(SystemClockTest, ReadsBootTimeAndTheWallClock) {
  SystemClock clock;
  const ContinuousInstant before = bootTime();
  const ContinuousInstant continuous = clock.continuousNow();
  const ContinuousInstant after = bootTime();
  EXPECT_LE(before, continuous);
  EXPECT_LE(continuous, after);

  const auto wall = clock.wallNow();
  const auto system = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(system - wall), 1min);
}

}  // namespace
}  // namespace lw
