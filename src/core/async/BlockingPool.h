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

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/AnyCompletion.h"

namespace lw {
namespace detail {

// Connects nothing to the caller's cancellation slot on purpose: once handed over, the call runs
// to its end, and its result or exception always reaches the caller.
template <class Result>
struct InitiateBlockingCall {
  template <class Handler, class Function>
  void operator()(Handler handler, Function function) const {
    if constexpr (std::is_void_v<Result>) {
      asio::post(pool, [caller = AnyCompletion<std::exception_ptr>(std::move(handler)),
                        function = std::move(function)]() mutable {
        std::exception_ptr error;
        try {
          function();
        } catch (...) {
          error = std::current_exception();
        }
        caller.complete(std::move(error));
      });
    } else {
      asio::post(pool, [caller = AnyCompletion<std::exception_ptr, std::optional<Result>>(std::move(handler)),
                        function = std::move(function)]() mutable {
        std::exception_ptr error;
        std::optional<Result> result;
        try {
          result.emplace(function());
        } catch (...) {
          error = std::current_exception();
        }
        caller.complete(std::move(error), std::move(result));
      });
    }
  }
  asio::thread_pool::executor_type pool;
};

// Asio's awaitable completion needs a default-constructible result; an optional is one for every T.
template <class Result>
asio::awaitable<Result> unwrapBlocking(asio::awaitable<std::optional<Result>> call) {
  std::optional<Result> result = co_await std::move(call);
  co_return std::move(*result);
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
    using Result = std::invoke_result_t<Function&>;
    detail::InitiateBlockingCall<Result> initiation{pool_.get_executor()};
    if constexpr (std::is_void_v<Result>) {
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          std::move(initiation), asio::use_awaitable, std::move(function));
    } else {
      return detail::unwrapBlocking<Result>(
          asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
              std::move(initiation), asio::use_awaitable, std::move(function)));
    }
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace lw
