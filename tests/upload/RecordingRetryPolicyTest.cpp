/*
 * Checks how long an upload waits before a retry, the uniform draw that adds jitter to that wait,
 * and the loop that runs attempts with such waits between them. The delay tests feed chosen random
 * words to reach both ends of the range and compare the results with a table. The loop tests run
 * on a manual clock: a script hands out the answers and notes each attempt's number and start
 * time, and time moves only when the test advances it. The loop reaches the script and result
 * through pointers into the fixture, which must outlive the task.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/Task.h"
#include "support/SeededRandomSource.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/RecordingAttemptLoop.h"
#include "upload/RecordingRetryPolicy.h"
#include "upload/RecordingRetryTiming.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Words that make the jitter draw its smallest and its largest value (0 and 250 of 0…250).
constexpr std::uint64_t kRetryLowestJitterWord = std::uint64_t{1} << 56;
// The largest possible word yields the top of the range. A plain remainder would not: this word
// modulo 251 is 68.
constexpr std::uint64_t kRetryHighestJitterWord = std::numeric_limits<std::uint64_t>::max();

// Gives the same word on each call. It must be a word the draw accepts, because a rejected one is
// drawn again and would come back unchanged.
RandomWordSource retryAlways(std::uint64_t word) {
  return [word] { return word; };
}

// Hands out the given words in turn and counts the draws.
struct ScriptedWords {
  std::vector<std::uint64_t> words;
  std::size_t drawn = 0;
  // The returned source points back into this object and advances its counter, so the object must
  // stay in place while the source is used. A draw past the end of the script throws instead of
  // repeating a word.
  RandomWordSource source() {
    return [this] { return words.at(drawn++); };
  }
};

TEST(RecordingRetryPolicy, RunsWithTheSystemValues) {
  // Three attempts, a base of 500 ms, a maximum of 30000 ms and up to 250 ms of jitter. The loop
  // and coordinator tests rely on these numbers for their waits.
  EXPECT_EQ(RecordingRetryPolicy{}, (RecordingRetryPolicy{3, 500, 30000, 250}));
}

TEST(RecordingRetryPolicy, DelayLiesWithinBaseAndJitterBounds) {
  struct Row {
    std::int64_t attempt;
    std::optional<std::int64_t> hint;
    std::int64_t lowest;
    std::int64_t highest;
  };
  // The base doubles with each attempt: attempt 3 waits 500 × 4 = 2000 ms, plus up to 250.
  // Attempts below 1 count as the first. Attempt 7 would give 32000 and is cut to 30000. The cut
  // comes after the jitter: a hint of 29900 plus 250 would be 30150, and also ends at 30000.
  const std::vector<Row> rows = {
      {1, {}, 500, 750},
      {0, {}, 500, 750},
      {-5, {}, 500, 750},
      {kInt64Min, {}, 500, 750},
      {2, {}, 1000, 1250},
      {3, {}, 2000, 2250},
      {4, {}, 4000, 4250},
      {5, {}, 8000, 8250},
      {6, {}, 16000, 16250},
      // The maximum is reached and held, whatever the attempt.
      {7, {}, 30000, 30000},
      {1000, {}, 30000, 30000},
      {kInt64Max, {}, 30000, 30000},
      // The server's hint is a floor, not an addition.
      {1, 5000, 5000, 5250},
      {3, 100, 2000, 2250},
      {3, 2000, 2000, 2250},
      {6, 29900, 29900, 30000},
      {1, 300000, 30000, 30000},
      {1, 30000, 30000, 30000},
      {1, 0, 500, 750},
      {1, -4000, 500, 750},
      {1, kInt64Max, 30000, 30000},
  };
  const RecordingRetryPolicy policy;
  for (const Row& row : rows) {
    const std::string name = "attempt " + std::to_string(row.attempt) + " hint " +
                             (row.hint ? std::to_string(*row.hint) : "none");
    // The lowest and highest words must hit the bounds exactly. The random draws below only check
    // that nothing falls outside them.
    EXPECT_EQ(policy.delay(row.attempt, row.hint, retryAlways(kRetryLowestJitterWord)), row.lowest) << name;
    EXPECT_EQ(policy.delay(row.attempt, row.hint, retryAlways(kRetryHighestJitterWord)), row.highest) << name;
    // Seeding with the attempt makes a failure repeatable. The cast of a negative attempt wraps to
    // a large unsigned seed, which is well defined.
    test::SeededRandomSource random(static_cast<std::uint64_t>(row.attempt));
    for (int i = 0; i < 20; ++i) {
      const std::int64_t delay = policy.delay(row.attempt, row.hint, randomWordsFrom(random));
      EXPECT_GE(delay, row.lowest) << name;
      EXPECT_LE(delay, row.highest) << name;
    }
  }
}

TEST(RecordingRetryPolicy, NoJitterDrawsNothingAndOverflowGivesTheMaximum) {
  const RecordingRetryPolicy steady{3, 500, 30000, 0};
  // Fails the test if it is called at all, so the three delays below also prove that a policy
  // without jitter leaves the random source untouched.
  const RandomWordSource noDraw = [] {
    ADD_FAILURE() << "drew a word without jitter";
    return std::uint64_t{0};
  };
  EXPECT_EQ(steady.delay(2, std::nullopt, noDraw), 1000);
  EXPECT_EQ(steady.delay(2, 1500, noDraw), 1500);
  // Attempt 9 would be 500 × 256 = 128000 ms, well above the maximum.
  EXPECT_EQ(steady.delay(9, std::nullopt, noDraw), 30000);

  // The base is 2^62, so doubling it for attempt 2 gives 2^63, one more than the type can hold.
  // The result must be the maximum, not a negative number.
  const RecordingRetryPolicy huge{3, kInt64Max / 2 + 1, kInt64Max, 250};
  EXPECT_EQ(huge.delay(2, std::nullopt, retryAlways(kRetryLowestJitterWord)), kInt64Max);
  // Here the addition overflows, not the doubling: the base is 100 below the top and the jitter
  // adds 250.
  const RecordingRetryPolicy nearTop{3, kInt64Max - 100, kInt64Max, 250};
  EXPECT_EQ(nearTop.delay(1, std::nullopt, retryAlways(kRetryHighestJitterWord)), kInt64Max);
}

TEST(RecordingRetryPolicy, UniformDrawReachesBothEndsAndRejectsBiasedWords) {
  EXPECT_EQ(uniformRandomInteger(250, retryAlways(kRetryLowestJitterWord)), 0u);
  EXPECT_EQ(uniformRandomInteger(250, retryAlways(kRetryHighestJitterWord)), 250u);
  // A range of 0…0 has one possible result, whatever the word.
  EXPECT_EQ(uniformRandomInteger(0, retryAlways(kRetryHighestJitterWord)), 0u);

  // Word 0 lands below (2^64 − 251) mod 251 = 69 and is drawn again.
  ScriptedWords words{{0, kRetryHighestJitterWord}};
  EXPECT_EQ(uniformRandomInteger(250, words.source()), 250u);
  EXPECT_EQ(words.drawn, 2u);

  // Every result of a small range appears when drawn from a random source.
  test::SeededRandomSource random(5);
  // One counter for each of 0, 1 and 2. A result above 2 makes at() throw, so the upper bound is
  // checked along with the coverage.
  std::vector<int> seen(3);
  for (int i = 0; i < 200; ++i) ++seen.at(uniformRandomInteger(2, randomWordsFrom(random)));
  for (int count : seen) EXPECT_GT(count, 0);
}

// --- the attempt loop on virtual time ---

struct Script {
  std::vector<RecordingAttemptResult<std::string>> answers;  // one per attempt, the last repeated
  std::vector<std::int64_t> attempts;                        // numbers the loop passed
  std::vector<Duration> startedAt;                           // since the test began
  test::ManualClock* clock = nullptr;
  ContinuousInstant start;
};

// Plays the server for one attempt. The attempt number and time are noted before the answer is
// given, so they show when the attempt began.
asio::awaitable<RecordingAttemptResult<std::string>> answer(Script* script, std::int64_t attempt) {
  script->attempts.push_back(attempt);
  script->startedAt.push_back(script->clock->continuousNow() - script->start);
  // The attempt is already in the list, so its size is at least 1. With one answer, attempts 1, 2
  // and 3 all take index 0; with three answers they take 0, 1 and 2. An empty list of answers
  // would wrap below zero.
  const std::size_t index = std::min(script->attempts.size(), script->answers.size()) - 1;
  co_return script->answers[index];
}

asio::awaitable<void> runLoop(std::shared_ptr<RecordingRetryTiming> timing, Script* script,
                              RandomWordSource words,
                              std::optional<RecordingAttemptsResult<std::string>>* result) {
  RecordingAttemptStep<std::string> step = [script](std::int64_t attempt) {
    return answer(script, attempt);
  };
  *result = co_await runRecordingAttempts<std::string>(RecordingRetryPolicy{}, timing,
                                                       std::move(step), std::move(words));
}

class RecordingAttemptLoopTest : public ::testing::Test {
 protected:
  // Fills in the script before the task is spawned, because the first attempt runs inside this
  // call and reads it. On return the loop is waiting for a delay or has ended.
  TaskHandle start(std::vector<RecordingAttemptResult<std::string>> answers,
                   RandomWordSource words = retryAlways(kRetryHighestJitterWord)) {
    script.answers = std::move(answers);
    script.clock = &clock;
    script.start = clock.continuousNow();
    TaskHandle task =
        spawnTask(context.get_executor(), runLoop(timing, &script, std::move(words), &result));
    test::runReady(context);
    return task;
  }
  void advance(Duration by) {
    clock.advance(by);
    test::runReady(context);
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<RecordingRetryTiming> timing =
      std::make_shared<SystemRecordingRetryTiming>(clock);
  Script script;
  std::optional<RecordingAttemptsResult<std::string>> result;
};

TEST_F(RecordingAttemptLoopTest, GivesUpAfterTheMaximumNumberOfAttempts) {
  start({RetryableAttempt{}});
  EXPECT_EQ(script.attempts, std::vector<std::int64_t>{1});

  // Waits 750 ms after the first answer and 1250 ms after the second (highest jitter).
  advance(749ms);
  EXPECT_EQ(script.attempts.size(), 1u);
  advance(1ms);
  advance(1249ms);
  EXPECT_EQ(script.attempts.size(), 2u);
  advance(1ms);
  EXPECT_EQ(script.attempts, (std::vector<std::int64_t>{1, 2, 3}));
  // The second attempt starts at 750 ms, the third 1250 ms later at 2000 ms.
  EXPECT_EQ(script.startedAt, (std::vector<Duration>{0ms, 750ms, 2000ms}));

  ASSERT_TRUE(result.has_value());
  // The delay handed back is the one that would follow attempt 3: 2000 plus 250. The loop reports
  // it but does not wait for it, so the caller can plan a later retry.
  EXPECT_EQ(*result, (RecordingAttemptsResult<std::string>{RecordingAttemptsExhausted{2250}}));
  // An hour more shows that no further attempt was left waiting on the clock.
  advance(1h);
  EXPECT_EQ(script.attempts.size(), 3u);
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

TEST_F(RecordingAttemptLoopTest, WaitsAtLeastTheServerHintAndReturnsTheOutcome) {
  start({RetryableAttempt{10000}, ImmediateAttempt{}, std::string("accepted")},
        retryAlways(kRetryLowestJitterWord));
  advance(9999ms);
  EXPECT_EQ(script.attempts.size(), 1u);
  advance(1ms);
  // The repeat follows at once and counts as an attempt.
  EXPECT_EQ(script.attempts, (std::vector<std::int64_t>{1, 2, 3}));
  // The wait is exactly the hint because the jitter is 0. The third attempt has the same start
  // time as the second, so no delay lies between them.
  EXPECT_EQ(script.startedAt, (std::vector<Duration>{0ms, 10000ms, 10000ms}));
  EXPECT_EQ(*result, (RecordingAttemptsResult<std::string>{std::string("accepted")}));
}

TEST_F(RecordingAttemptLoopTest, CountsARepeatTowardsTheLimit) {
  start({ImmediateAttempt{}, RetryableAttempt{}, RetryableAttempt{}}, retryAlways(kRetryLowestJitterWord));
  // The immediate repeat used up attempt 1, so the first real wait is already the doubled one of
  // 1000 ms.
  advance(1000ms);  // attempt 2's delay
  EXPECT_EQ(script.attempts, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*result, (RecordingAttemptsResult<std::string>{RecordingAttemptsExhausted{2000}}));
}

TEST_F(RecordingAttemptLoopTest, RepeatsWithoutEndAreHeldToTheLimit) {
  start({ImmediateAttempt{}}, retryAlways(kRetryLowestJitterWord));
  EXPECT_EQ(script.attempts, (std::vector<std::int64_t>{1, 2, 3}));
  // No time was advanced: all three attempts ran within start. The last one still reports the 2000
  // ms delay of attempt 3, although its answer asked for an immediate repeat.
  EXPECT_EQ(*result, (RecordingAttemptsResult<std::string>{RecordingAttemptsExhausted{2000}}));
}

TEST_F(RecordingAttemptLoopTest, CancellingDuringAWaitEndsWithoutAnotherAttempt) {
  TaskHandle task = start({RetryableAttempt{}});
  // Well inside the first wait of 750 ms, so the task is cancelled while it sleeps.
  advance(100ms);
  task.cancel();
  test::runReady(context);
  EXPECT_EQ(*result, (RecordingAttemptsResult<std::string>{RecordingAttemptsCancelled{}}));
  advance(1h);
  EXPECT_EQ(script.attempts.size(), 1u);
  EXPECT_TRUE(task.isFinished());
}

}  // namespace
}  // namespace lw
