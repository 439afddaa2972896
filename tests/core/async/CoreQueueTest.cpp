/*
 * Two threads post to one CoreQueue while the test thread runs it, to show that handlers run on
 * the queue alone and keep each poster's order. The shared vector has no lock and relies on just
 * that.
 */
#include "core/async/CoreQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace lw {
namespace {

TEST(CoreQueueTest, RunsHandlersInPostingOrderFromEveryThread) {
  CoreQueue queue;
  constexpr int kCount = 2000;
  std::vector<std::pair<int, int>> ran;  // (poster, index); touched only on the core queue
  bool allOnCoreQueue = true;
  auto record = [&](int poster, int index) {
    return [&, poster, index] {
      allOnCoreQueue = allOnCoreQueue && queue.isCurrent();
      ran.emplace_back(poster, index);
    };
  };

  for (int i = 0; i < kCount; ++i) queue.post(record(0, i));
  std::thread other([&] {
    for (int i = 0; i < kCount; ++i) queue.post(record(1, i));
    // Posted last, after both threads' handlers, so all 4000 have run before run() returns.
    queue.post([&] { queue.stop(); });
  });
  queue.run();
  other.join();

  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(allOnCoreQueue);
  ASSERT_EQ(ran.size(), 2u * kCount);
  // Holds the index expected next from each poster, so a gap, repeat or swap fails.
  int next[2] = {0, 0};
  for (const auto& [poster, index] : ran) {
    EXPECT_EQ(index, next[poster]) << "poster " << poster;
    next[poster] = index + 1;
  }
  // Everything posted before run() ran before anything posted later.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(ran[i].first, 0);
}

}  // namespace
}  // namespace lw
