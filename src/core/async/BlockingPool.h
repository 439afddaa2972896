#pragma once

// Threads for work that blocks on the disk or the keychain. Nothing is handed to it directly: a
// BlockingService (BlockingService.h) over its executor owns each such store and runs the store's
// calls here, and runBlocking runs one-off calls, so that the core queue and the actors never
// stall. Network transfers have threads of their own (README.md beside this file).

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>

namespace lw {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threadCount) : pool_(threadCount) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the calls in hand and those queued: what a service was asked to write is written.
  ~BlockingPool() { pool_.join(); }

  asio::any_io_executor executor() { return pool_.get_executor(); }
  // Waits as the destructor does, but keeps the pool's context, so that objects bound to its
  // executor may still be destroyed afterwards.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

}  // namespace lw
