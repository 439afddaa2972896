/*
 * Checks the life of an AsyncStream from both ends: a continuation yields values, a consumer
 * coroutine reads them, and a termination callback records why the stream ended. Values wait in a
 * buffer, so producing may run ahead of reading. The end can come from finish(), from the last
 * continuation going away, or from the consumer being cancelled or dropped. The first reason
 * stands, and it is reported once.
 */
#include "core/async/AsyncStream.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/Task.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

struct Consumed {
  std::vector<std::string> values;
  bool ended = false;
};

// Takes the stream by value, so the coroutine owns the consuming end. The loop tests whether there
// is a value, not what it is, so an empty string would not end it. An exception from next() would
// skip the line that sets ended.
asio::awaitable<void> consume(AsyncStream<std::string> stream, Consumed* consumed) {
  while (std::optional<std::string> value = co_await stream.next()) consumed->values.push_back(*value);
  consumed->ended = true;
}

struct Terminations {
  std::vector<AsyncStreamTermination> seen;
  // The callback points to this object, which must stay in place until the stream has ended.
  std::function<void(AsyncStreamTermination)> callback() {
    return [this](AsyncStreamTermination reason) { seen.push_back(reason); };
  }
};

using Seen = std::vector<AsyncStreamTermination>;
constexpr auto kFinished = AsyncStreamTermination::finished;
constexpr auto kCancelled = AsyncStreamTermination::cancelled;

TEST(AsyncStreamTest, DeliversInOrderAndFinishEndsTheConsumerAfterTheBuffer) {
  asio::io_context context;
  auto [stream, continuation] = AsyncStream<std::string>::make();
  Terminations terminations;
  continuation.onTermination(terminations.callback());
  Consumed consumed;

  // No consumer exists yet, so both values are buffered.
  EXPECT_TRUE(continuation.yield("a"));
  EXPECT_TRUE(continuation.yield("b"));
  spawnTask(context.get_executor(), consume(std::move(stream), &consumed));
  test::runReady(context);
  EXPECT_EQ(consumed.values, (std::vector<std::string>{"a", "b"}));
  // A drained buffer is not the end; the consumer waits for more.
  EXPECT_FALSE(consumed.ended);

  EXPECT_TRUE(continuation.yield("c"));
  EXPECT_TRUE(continuation.yield("d"));
  continuation.finish();
  // The callback has run inside finish(), although c and d are not read until the context runs
  // again.
  EXPECT_EQ(terminations.seen, Seen{kFinished});
  EXPECT_FALSE(continuation.yield("after finish"));
  test::runReady(context);
  EXPECT_EQ(consumed.values, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(consumed.ended);

  continuation.finish();
  EXPECT_EQ(terminations.seen, Seen{kFinished});
}

TEST(AsyncStreamTest, KeepsTheOrderOfAProducerOnAnotherThread) {
  asio::io_context context;
  auto [stream, continuation] = AsyncStream<std::string>::make();
  Consumed consumed;
  spawnTask(context.get_executor(), consume(std::move(stream), &consumed));
  // The continuation is moved, not copied: one left in this scope would hold the stream open, and
  // run() below would go on waiting for the consumer.
  std::thread producer([continuation = std::move(continuation)] {
    for (int i = 0; i < 5000; ++i) continuation.yield(std::to_string(i));
  });  // the last copy of the continuation goes with the thread's lambda: that finishes the stream
  context.run();
  producer.join();

  // The loop below indexes up to 4999, so a wrong size has to stop the test here.
  ASSERT_EQ(consumed.values.size(), 5000u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(consumed.values[i], std::to_string(i));
  EXPECT_TRUE(consumed.ended);
}

TEST(AsyncStreamTest, CancellingTheConsumerTerminatesTheStreamOnce) {
  asio::io_context context;
  auto [stream, continuation] = AsyncStream<std::string>::make();
  Terminations terminations;
  continuation.onTermination(terminations.callback());
  Consumed consumed;
  TaskHandle task = spawnTask(context.get_executor(), consume(std::move(stream), &consumed));
  // Brings the consumer to its wait in next(), so that the cancellation meets a suspended read.
  test::runReady(context);

  task.cancel();
  test::runReady(context);
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(terminations.seen, Seen{kCancelled});
  EXPECT_FALSE(continuation.yield("too late"));
  // Finishing after the cancellation neither changes the reason nor calls the callback again.
  continuation.finish();
  EXPECT_EQ(terminations.seen, Seen{kCancelled});
}

TEST(AsyncStreamTest, EitherEndGoingAwayTerminatesTheStream) {
  {  // the consumer goes: the producer learns of it and its values are refused
    // Moving the stream into a local of the inner block destroys it at that block's end, without a
    // consumer ever having read from it.
    auto [stream, continuation] = AsyncStream<std::string>::make();
    Terminations terminations;
    continuation.onTermination(terminations.callback());
    continuation.yield("never read");
    { auto gone = std::move(stream); }
    EXPECT_EQ(terminations.seen, Seen{kCancelled});
    EXPECT_FALSE(continuation.yield("refused"));
  }
  {  // the last producer goes: the consumer reads what is buffered, then ends
    asio::io_context context;
    auto [stream, continuation] = AsyncStream<std::string>::make();
    Terminations terminations;
    continuation.onTermination(terminations.callback());
    // finish() is not called in this block; dropping the continuation has to have the same effect.
    continuation.yield("kept");
    { auto gone = std::move(continuation); }
    EXPECT_EQ(terminations.seen, Seen{kFinished});
    Consumed consumed;
    spawnTask(context.get_executor(), consume(std::move(stream), &consumed));
    context.run();
    EXPECT_EQ(consumed.values, std::vector<std::string>{"kept"});
    EXPECT_TRUE(consumed.ended);

    Terminations late;  // installed after the end: told at once
    auto [other, otherContinuation] = AsyncStream<std::string>::make();
    otherContinuation.finish();
    otherContinuation.onTermination(late.callback());
    EXPECT_EQ(late.seen, Seen{kFinished});
  }
}

}  // namespace
}  // namespace lw
