#pragma once

// The one way to call an actor's asynchronous method:
//
//   Result r = co_await callActor(actor.strand(), actor.method(argument));
//
// The method's coroutine runs on the actor's strand; when it ends, the caller resumes on its
// own executor (the core queue stays the core queue), with the value or the exception the
// method gave. While suspended the caller may run other handlers of its own executor: state
// read before the co_await may have changed after it.
//
// Cancelling the caller (its cancellation slot) cancels the method too. Asio's cancellation
// signals are not thread-safe, so the signal is re-emitted on the actor's strand.
//
// Actor methods take their parameters by value: the coroutine frame is made on the caller's
// thread and runs later on the strand.
//
// g++ 12 destroys an aggregate temporary (a brace-initialised struct whose members have
// destructors) twice when it appears in a full-expression that contains co_await, here and in
// every coroutine. Build such values in a statement of their own:
//
//   Request request{id, name};                              // not: method(Request{id, name})
//   co_await callActor(actor.strand(), actor.method(std::move(request)));

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/async/AnyCompletion.h"

namespace lw {
namespace detail {

template <class Executor>
struct ForwardCancellation {
  void operator()(asio::cancellation_type_t type) const {
    asio::dispatch(executor, [signal = signal, type] { signal->emit(type); });
  }
  Executor executor;
  std::shared_ptr<asio::cancellation_signal> signal;
};

// Resumes the caller with a fresh handler on its own executor, never inline on the actor's
// strand: even when both share one io_context, the caller must not run while holding the strand.
template <class... Args>
struct CompleteActorCall {
  void operator()(Args... args) { caller.complete(std::move(args)...); }
  AnyCompletion<Args...> caller;
  // Holds the cancellation state of the call until it has ended.
  std::shared_ptr<asio::cancellation_signal> signal;
};

template <class Executor, class... Args>
struct InitiateActorCall {
  template <class Handler, class Operation>
  void operator()(Handler handler, Operation operation) const {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto callerSlot = asio::get_associated_cancellation_slot(handler);
    if (callerSlot.is_connected()) {
      callerSlot.template emplace<ForwardCancellation<Executor>>(ForwardCancellation<Executor>{actor, signal});
    }
    auto calleeSlot = signal->slot();
    asio::co_spawn(actor, std::move(operation),
                   asio::bind_cancellation_slot(
                       calleeSlot, CompleteActorCall<Args...>{AnyCompletion<Args...>(std::move(handler)),
                                                              std::move(signal)}));
  }
  Executor actor;
};

// Asio's co_spawn needs a default-constructible result; an optional is one for every T.
template <class T>
asio::awaitable<std::optional<T>> intoOptional(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

}  // namespace detail

template <class Executor, class T>
asio::awaitable<T> callActor(Executor actor, asio::awaitable<T> operation) {
  // Built in its own statement: the initiation is an aggregate temporary (see above).
  auto call = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
      detail::InitiateActorCall<Executor, std::exception_ptr, std::optional<T>>{std::move(actor)},
      asio::use_awaitable, detail::intoOptional(std::move(operation)));
  std::optional<T> result = co_await std::move(call);
  co_return std::move(*result);
}

template <class Executor>
asio::awaitable<void> callActor(Executor actor, asio::awaitable<void> operation) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      detail::InitiateActorCall<Executor, std::exception_ptr>{std::move(actor)}, asio::use_awaitable,
      std::move(operation));
}

}  // namespace lw
