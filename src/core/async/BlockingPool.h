#pragma once

// Threads for work that blocks: disk and keychain calls of the mutex-guarded stores. Callers on
// the main queue (or on an actor) hand such work over so that their executor never stalls:
//
//   SpoolManifest manifest = co_await blockingPool.run([&spool, id] { return spool.load(id); });
//
// The function runs on a pool thread; the caller resumes on its own executor with the result or
// the exception. Cancelling the caller cannot interrupt a blocking call: it finishes, and the
// caller sees the cancellation at its next co_await. Whatever the function captures must live
// until the co_await ends.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/async/ActorCall.h"

namespace lw {
namespace detail {

template <class Function>
asio::awaitable<std::invoke_result_t<Function&>> invokeBlocking(Function function) {
  co_return function();
}

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threadCount) : pool_(threadCount) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the calls in hand.
  ~BlockingPool() { pool_.join(); }

  template <class Function>
  asio::awaitable<std::invoke_result_t<Function&>> run(Function function) {
    return callActor(pool_.get_executor(), detail::invokeBlocking(std::move(function)));
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace lw
