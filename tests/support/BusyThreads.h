/*
 * Keeps a given number of threads spinning from construction until the destructor has stopped and
 * joined them.
 */
#pragma once

// Threads that spin until destroyed, as other work on a user's machine.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace lw::test {

class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        // Adding the count to a shared atomic gives the loop a visible result.
        sink_.fetch_add(spins, std::memory_order_relaxed);
      });
    }
  }
  ~BusyThreads() {
    // Must precede the joins, which would otherwise wait forever.
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  // The threads hold this object's address.
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

}  // namespace lw::test
