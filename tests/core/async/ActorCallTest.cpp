/*
 * Checks how callActor carries a coroutine over to an actor's strand and brings its result,
 * exception or cancellation back to the caller. Callers run on an io_context driven by the test
 * thread. In the first test the actor's strand lies on a pool of four workers, so a missed switch
 * shows in the thread; in the second both share one context. The coroutines write to records owned
 * by the test, which have to outlive them.
 */
#include "core/async/ActorCall.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/Task.h"
#include "core/async/WorkerPool.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Shows that callActor can return a type that it cannot create empty and fill in later.
struct Label {
  explicit Label(std::string t) : text(std::move(t)) {}  // no default constructor on purpose
  std::string text;
};

// An actor: its state is touched only by its methods, which run on its strand.
class Tally {
 public:
  explicit Tally(ActorStrand strand) : strand_(std::move(strand)) {}
  const ActorStrand& strand() const { return strand_; }

  asio::awaitable<int> add(int amount) {
    // Once false it stays false, so a single call off the strand is still visible at the end.
    onStrandOnly_ = onStrandOnly_ && strand_.running_in_this_thread();
    // A plain int without a lock: the strand is what keeps concurrent callers from losing an
    // addition.
    total_ += amount;
    co_return total_;
  }
  asio::awaitable<Label> label(std::string prefix) { co_return Label(prefix + std::to_string(total_)); }
  // The co_return after the throw is not reached, but it makes this a coroutine. Without it the
  // exception would leave the plain call, before callActor was involved.
  asio::awaitable<void> fail() {
    throw std::runtime_error("refused");
    co_return;
  }
  asio::awaitable<void> nap(test::ManualClock* clock, bool* sawCancellation) {
    try {
      co_await clock->sleep(1h);
    } catch (const asio::system_error&) {
      *sawCancellation = true;
      // Passed on after being noted, so that the caller can observe the cancellation too.
      throw;
    }
  }

  int total() const { return total_; }
  bool onStrandOnly() const { return onStrandOnly_; }

 private:
  ActorStrand strand_;
  int total_ = 0;
  bool onStrandOnly_ = true;
};

struct CallerRecord {
  int sum = 0;
  std::optional<std::string> label;
  std::optional<std::string> error;
  bool resumedOnCaller = true;
};

bool onCaller(asio::io_context* context, std::thread::id callerThread) {
  return context->get_executor().running_in_this_thread() && std::this_thread::get_id() == callerThread;
}

asio::awaitable<void> callTally(Tally* tally, asio::io_context* context, CallerRecord* record) {
  // Taken before the first co_await, while the coroutine still runs where it was spawned.
  const std::thread::id callerThread = std::this_thread::get_id();
  for (int i = 0; i < 10; ++i) {
    record->sum = co_await callActor(tally->strand(), tally->add(1));
    record->resumedOnCaller = record->resumedOnCaller && onCaller(context, callerThread);
  }
  Label label = co_await callActor(tally->strand(), tally->label("total "));
  record->label = label.text;
  try {
    co_await callActor(tally->strand(), tally->fail());
  } catch (const std::runtime_error& e) {
    record->error = e.what();
  }
  // Covers the return from both the label call and the one that threw.
  record->resumedOnCaller = record->resumedOnCaller && onCaller(context, callerThread);
}

TEST(ActorCallTest, RunsOnTheActorsStrandAndResumesTheCallerOnItsOwnExecutor) {
  asio::io_context context;
  WorkerPool workers(4);
  Tally tally(workers.makeStrand());
  constexpr int kCallers = 20;
  CallerRecord records[kCallers];
  for (auto& record : records) spawnTask(context.get_executor(), callTally(&tally, &context, &record));
  context.run();

  // 20 callers add 1 ten times each, so 200; a lost update would give less.
  EXPECT_EQ(tally.total(), 10 * kCallers);
  EXPECT_TRUE(tally.onStrandOnly());
  for (const auto& record : records) {
    EXPECT_TRUE(record.resumedOnCaller);
    // Other callers may add in between, so a caller's last sum is at least its own ten additions.
    EXPECT_GE(record.sum, 10);
    EXPECT_TRUE(record.label && record.label->starts_with("total ")) << record.label.value_or("none");
    EXPECT_EQ(record.error, "refused");
  }
}

// The optional stays empty if the caller does not resume, which the test can tell apart from a
// resumption without cancellation.
asio::awaitable<void> callNap(Tally* tally, test::ManualClock* clock, bool* actorSawCancellation,
                              std::optional<bool>* callerSawCancellation, bool* resumedOffStrand) {
  try {
    co_await callActor(tally->strand(), tally->nap(clock, actorSawCancellation));
    *callerSawCancellation = false;
  } catch (const asio::system_error& e) {
    *callerSawCancellation = e.code() == asio::error::operation_aborted;
  }
  *resumedOffStrand = !tally->strand().running_in_this_thread();
}

// Caller and actor share the test's io_context here, so only the strand tells them apart.
TEST(ActorCallTest, CancellingTheCallerCancelsTheActorsWait) {
  asio::io_context context;
  test::ManualClock clock;
  Tally tally(makeStrand(context.get_executor()));
  bool actorSawCancellation = false;
  std::optional<bool> callerSawCancellation;
  bool resumedOffStrand = false;
  TaskHandle task = spawnTask(context.get_executor(), callNap(&tally, &clock, &actorSawCancellation,
                                                             &callerSawCancellation, &resumedOffStrand));
  test::runReady(context);
  // Proves that the actor is already asleep; otherwise the cancellation below would not test an
  // interrupted wait.
  ASSERT_EQ(clock.pendingSleepCount(), 1u);

  task.cancel();
  test::runReady(context);

  // The sleep itself was withdrawn from the clock, not merely abandoned by its caller.
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
  EXPECT_TRUE(actorSawCancellation);
  EXPECT_EQ(callerSawCancellation, true);
  EXPECT_TRUE(resumedOffStrand);
  EXPECT_TRUE(task.isFinished());
}

}  // namespace
}  // namespace lw
