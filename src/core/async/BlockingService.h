#pragma once

// The one route from an executor that must not stall (the core queue, an actor) to a service
// whose calls block on the disk or the keychain: the spool, a keychain-backed store, the defaults
// file. The wrapper owns the service; each call runs on the blocking pool, one at a time in the
// order the calls were made, and the caller resumes on its own executor with the result or the
// exception:
//
//   BlockingService<EncryptedSpool> spool(blockingPool.executor(), std::move(encryptedSpool));
//   SpoolManifest manifest =
//       co_await spool.call([id](EncryptedSpool& s) { return s.loadManifest(id); });
//
// Only the sequence that owns the wrapper calls it; debug and sanitizer builds abort otherwise.
// That is the first caller's thread (the core queue's), or the strand an actor names: the worker
// pool runs a strand's turns one at a time on whichever of its threads is free, so an actor's
// calls come from changing threads and are checked against its strand instead.
// The service is touched by the calls alone. Cancelling the caller cannot interrupt a blocking
// call: it finishes, and the caller sees the cancellation at its next co_await. The functions run
// later on another thread, so they capture values, never references to the caller's frame.
// Tests hand in their io_context's executor instead of the pool's: calls then run on the test
// thread, in order, like everything else.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/SequenceChecker.h"
#include "core/async/AnyCompletion.h"

namespace lw {
namespace detail {

using BlockingSequence = asio::strand<asio::any_io_executor>;

// Asio's awaitable completion needs a default-constructible result; an optional is one for every T.
template <class Result>
asio::awaitable<Result> unwrapBlocking(asio::awaitable<std::optional<Result>> call) {
  std::optional<Result> result = co_await std::move(call);
  co_return std::move(*result);
}

// Connects nothing to the caller's cancellation slot on purpose: once handed over, the call runs
// to its end, and its result or exception always reaches the caller.
template <class Result, class Executor>
struct InitiateBlockingCall {
  template <class Handler, class Function>
  void operator()(Handler handler, Function function) const {
    if constexpr (std::is_void_v<Result>) {
      asio::post(sequence, [caller = AnyCompletion<std::exception_ptr>(std::move(handler)),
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
      asio::post(sequence,
                 [caller = AnyCompletion<std::exception_ptr, std::optional<Result>>(std::move(handler)),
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
  Executor sequence;
};

template <class Result, class Executor, class Function>
asio::awaitable<Result> initiateBlockingCall(Executor executor, Function function) {
  InitiateBlockingCall<Result, Executor> initiation{std::move(executor)};
  if constexpr (std::is_void_v<Result>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, std::move(function));
  } else {
    return unwrapBlocking<Result>(
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
            std::move(initiation), asio::use_awaitable, std::move(function)));
  }
}

}  // namespace detail

// Runs one blocking function on the pool's executor, beside any others, and resumes the caller on
// its own executor. For a single call that belongs to no store the caller owns (README.md beside
// this file says which); the function owns everything it uses. Never for network transfers.
template <class Function>
asio::awaitable<std::invoke_result_t<Function&>> runBlocking(asio::any_io_executor blocking, Function function) {
  return detail::initiateBlockingCall<std::invoke_result_t<Function&>>(std::move(blocking), std::move(function));
}

template <class Service>
class BlockingService {
 public:
  // `blocking` is the blocking pool's executor (the test's io_context in tests).
  BlockingService(asio::any_io_executor blocking, std::shared_ptr<Service> service)
      : sequence_(asio::make_strand(std::move(blocking))), service_(std::move(service)) {
    if (!service_) throw std::invalid_argument("BlockingService: no service");
  }
  // Owned by an actor: only calls made on `owner`, its strand, pass the check.
  BlockingService(asio::strand<asio::any_io_executor> owner, asio::any_io_executor blocking,
                  std::shared_ptr<Service> service)
      : BlockingService(std::move(blocking), std::move(service)) {
    owner_ = std::move(owner);
  }
  // The moved-to wrapper keeps an actor's strand; one owned by a thread is bound anew by its
  // first caller.
  BlockingService(BlockingService&& other) noexcept
      : sequence_(std::move(other.sequence_)), service_(std::move(other.service_)), owner_(std::move(other.owner_)) {}
  BlockingService(const BlockingService&) = delete;
  BlockingService& operator=(const BlockingService&) = delete;
  BlockingService& operator=(BlockingService&&) = delete;

  // Runs function(service) on the blocking pool after the calls made before it.
  template <class Function>
  asio::awaitable<std::invoke_result_t<Function&, Service&>> call(Function function) {
    checkCaller();
    using Result = std::invoke_result_t<Function&, Service&>;
    auto bound = [service = service_, function = std::move(function)]() mutable -> Result {
      return function(*service);
    };
    return detail::initiateBlockingCall<Result>(sequence_, std::move(bound));
  }

  // Queues function(service) the same way, for work whose end nobody awaits: the service reports
  // its own failures. The function must not throw; one that does is a fault and ends the process.
  template <class Function>
  void post(Function function) {
    checkCaller();
    asio::post(sequence_, [service = service_, function = std::move(function)]() mutable noexcept {
      function(*service);
    });
  }

 private:
  void checkCaller() const {
    LW_DCHECK(owner_ ? owner_->running_in_this_thread() : caller_.isCurrent(),
              "BlockingService is called only from the sequence that owns it");
  }

  detail::BlockingSequence sequence_;
  std::shared_ptr<Service> service_;
  std::optional<asio::strand<asio::any_io_executor>> owner_;
  SequenceChecker caller_;
};

}  // namespace lw
