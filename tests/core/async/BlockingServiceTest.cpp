#include "core/async/BlockingService.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/BlockingPool.h"
#include "core/async/Task.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

// A store whose calls block; it notes where they ran and whether two ever overlapped.
struct Store {
  int read(std::thread::id caller) {
    enter();
    ranOffCaller = std::this_thread::get_id() != caller;
    leave();
    return 42;
  }
  void append(int n) {
    enter();
    std::this_thread::yield();
    order.push_back(n);
    leave();
  }
  void enter() { overlapped = overlapped || inside.exchange(true); }
  void leave() { inside = false; }

  std::atomic<bool> inside = false;
  bool overlapped = false;
  bool ranOffCaller = false;
  std::vector<int> order;
};

asio::awaitable<void> readThrough(BlockingService<Store>* store, std::thread::id caller,
                                  std::optional<int>* value, bool* resumedOnCaller) {
  *value = co_await store->call([caller](Store& s) { return s.read(caller); });
  *resumedOnCaller = std::this_thread::get_id() == caller;
}

TEST(BlockingServiceTest, RunsEachCallOnThePoolInOrderAndResumesTheCaller) {
  asio::io_context context;
  auto store = std::make_shared<Store>();
  std::optional<int> value;
  bool resumedOnCaller = false;
  {
    BlockingPool pool(4);
    BlockingService<Store> service(pool.executor(), store);
    spawnTask(context.get_executor(),
              readThrough(&service, std::this_thread::get_id(), &value, &resumedOnCaller));
    // Queued at once on four threads, yet run one at a time in the order they were made.
    for (int n = 0; n < 20; ++n) service.post([n](Store& s) { s.append(n); });
    context.run();
  }
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(store->ranOffCaller);
  EXPECT_TRUE(resumedOnCaller);
  EXPECT_FALSE(store->overlapped) << "two calls of one service ran at once";
  std::vector<int> expected;
  for (int n = 0; n < 20; ++n) expected.push_back(n);
  EXPECT_EQ(store->order, expected);
}

struct Gate {
  std::shared_future<void> open;
  int waitThenAnswer() {
    open.wait();
    return 7;
  }
};

asio::awaitable<void> awaitGate(BlockingService<Gate>* gate, std::optional<int>* value) {
  *value = co_await gate->call([](Gate& g) { return g.waitThenAnswer(); });
}

asio::awaitable<void> awaitFailure(BlockingService<Gate>* gate, std::optional<std::string>* error) {
  try {
    co_await gate->call([](Gate&) { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    *error = e.what();
  }
}

// A first call holds the service, so the second waits in its queue while its caller is
// cancelled: it must still run, and its caller must still get the result.
TEST(BlockingServiceTest, ACancelledCallerStillGetsTheResultOfItsQueuedCall) {
  asio::io_context context;
  BlockingPool pool(2);
  std::promise<void> release;
  BlockingService<Gate> gate(pool.executor(), std::make_shared<Gate>(Gate{release.get_future().share()}));
  std::optional<int> first;
  std::optional<int> second;
  spawnTask(context.get_executor(), awaitGate(&gate, &first));
  TaskHandle cancelled = spawnTask(context.get_executor(), awaitGate(&gate, &second));
  test::runReady(context);
  cancelled.cancel();
  test::runReady(context);

  release.set_value();
  context.run();
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 7);

  std::optional<std::string> error;
  spawnTask(context.get_executor(), awaitFailure(&gate, &error));
  context.restart();
  context.run();
  EXPECT_EQ(error, "disk gone");
}

TEST(BlockingServiceTest, WorkPostedBeforeShutdownIsDoneWhenThePoolIsJoined) {
  auto store = std::make_shared<Store>();
  {
    BlockingPool pool(1);
    BlockingService<Store> service(pool.executor(), store);
    for (int n = 0; n < 5; ++n) service.post([n](Store& s) { s.append(n); });
  }
  EXPECT_EQ(store->order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BlockingServiceDeathTest, ACallFromAnotherSequenceAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "sequence checks are compiled out of release builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context context;
  BlockingService<Store> service(context.get_executor(), std::make_shared<Store>());
  service.post([](Store& s) { s.append(1); });  // binds the wrapper to this thread
  EXPECT_DEATH(std::thread([&service] { service.post([](Store& s) { s.append(2); }); }).join(),
               "BlockingService is called only from the sequence that owns it");
}

asio::awaitable<void> appendTwice(BlockingService<Store>* store, int first, int second) {
  co_await store->call([first](Store& s) { s.append(first); });
  co_await store->call([second](Store& s) { s.append(second); });
}

// An actor's strand runs each turn on whichever pool thread is free; here the test thread runs
// the first turns and another thread the next ones, one after the other.
TEST(BlockingServiceTest, AnActorsStrandCallsItFromWhicheverThreadRunsTheStrand) {
  asio::io_context context;
  auto actor = asio::make_strand(asio::any_io_executor(context.get_executor()));
  auto store = std::make_shared<Store>();
  BlockingService<Store> service(actor, context.get_executor(), store);
  spawnTask(actor, appendTwice(&service, 1, 2));
  while (store->order.empty()) context.run_one();
  spawnTask(actor, appendTwice(&service, 3, 4));
  std::thread([&context] { context.run(); }).join();
  EXPECT_EQ(store->order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(BlockingServiceDeathTest, ACallFromOutsideTheOwningActorsStrandAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "sequence checks are compiled out of release builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context context;
  auto actor = asio::make_strand(asio::any_io_executor(context.get_executor()));
  BlockingService<Store> service(actor, context.get_executor(), std::make_shared<Store>());
  // On the strand's own thread, yet outside its turns.
  EXPECT_DEATH(service.post([](Store& s) { s.append(1); }),
               "BlockingService is called only from the sequence that owns it");
}

}  // namespace
}  // namespace lw
