#pragma once

// An unbounded stream of values from any number of producers to one consuming coroutine.
//
//   auto [stream, continuation] = AsyncStream<Event>::make();
//   continuation.onTermination([](AsyncStreamTermination) { /* post cleanup to your executor */ });
//   continuation.yield(event);          // any thread; never blocks, never drops while open
//   continuation.finish();              // the consumer drains what is buffered, then ends
//
//   while (std::optional<Event> event = co_await stream.next()) { ... }
//
// The stream terminates once: when a producer calls finish, when the last copy of the
// continuation is destroyed, when the consumer's stream is destroyed, or when a pending next()
// is cancelled (the stream then ends for good and drops what is buffered). Values yielded after
// that are refused (yield returns false). The termination callback runs once, on the thread
// that terminated the stream, outside every lock; installed after termination it runs at once.
// next() completes on the consumer's own executor. A pending next() counts as outstanding work
// of that executor (see AnyCompletion): an io_context's run() does not return while one waits.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/AnyCompletion.h"

namespace lw {

enum class AsyncStreamTermination { finished, cancelled };

namespace detail {

template <class T>
class AsyncStreamState {
 public:
  using TerminationCallback = std::function<void(AsyncStreamTermination)>;

  bool yield(T value) {
    std::unique_lock lock(mutex_);
    if (termination_) return false;
    if (!waiter_) {
      buffer_.push_back(std::move(value));
      return true;
    }
    AnyCompletion<std::optional<T>> waiter = std::move(waiter_);
    lock.unlock();
    waiter.complete(std::optional<T>(std::move(value)));
    return true;
  }

  void setOnTermination(TerminationCallback callback) {
    std::unique_lock lock(mutex_);
    if (!termination_) {
      onTermination_ = std::move(callback);
      return;
    }
    AsyncStreamTermination reason = *termination_;
    lock.unlock();
    if (callback) callback(reason);
  }

  // Finishing keeps the buffer for the consumer; cancelling drops it, nobody will read it.
  void terminate(AsyncStreamTermination reason) {
    std::unique_lock lock(mutex_);
    TerminationCallback callback;
    if (!termination_) {
      termination_ = reason;
      callback = std::move(onTermination_);
      onTermination_ = nullptr;
    }
    std::deque<T> dropped;
    if (reason == AsyncStreamTermination::cancelled) dropped.swap(buffer_);
    AnyCompletion<std::optional<T>> waiter = std::move(waiter_);
    lock.unlock();
    if (waiter) waiter.complete(std::nullopt);
    if (callback) callback(reason);
  }

  template <class Handler>
  void next(Handler handler, const std::shared_ptr<AsyncStreamState>& self) {
    std::unique_lock lock(mutex_);
    std::optional<T> value;
    if (!buffer_.empty()) {
      value.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
    } else if (!termination_ && !waiter_) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<CancelNext>(self);
      waiter_ = AnyCompletion<std::optional<T>>(std::move(handler));
      return;
    }
    // A value is ready, the stream has ended, or a second consumer asked: answer at once.
    lock.unlock();
    AnyCompletion<std::optional<T>>(std::move(handler)).complete(std::move(value));
  }

 private:
  struct CancelNext {
    explicit CancelNext(std::weak_ptr<AsyncStreamState> s) : state(std::move(s)) {}
    void operator()(asio::cancellation_type_t) {
      if (auto s = state.lock()) s->terminate(AsyncStreamTermination::cancelled);
    }
    std::weak_ptr<AsyncStreamState> state;
  };

  std::mutex mutex_;
  std::deque<T> buffer_;
  std::optional<AsyncStreamTermination> termination_;
  AnyCompletion<std::optional<T>> waiter_;
  TerminationCallback onTermination_;
};

template <class T>
struct InitiateNext {
  template <class Handler>
  void operator()(Handler handler) const {
    if (!state) {
      AnyCompletion<std::optional<T>>(std::move(handler)).complete(std::nullopt);
      return;
    }
    state->next(std::move(handler), state);
  }
  std::shared_ptr<AsyncStreamState<T>> state;
};

}  // namespace detail

// The producing end. Copies share the stream; the last copy to go finishes it.
template <class T>
class AsyncStreamContinuation {
 public:
  // Buffers or delivers the value; false when the stream has terminated.
  bool yield(T value) const { return producer_->state->yield(std::move(value)); }
  void finish() const { producer_->state->terminate(AsyncStreamTermination::finished); }
  void onTermination(std::function<void(AsyncStreamTermination)> callback) const {
    producer_->state->setOnTermination(std::move(callback));
  }

 private:
  template <class>
  friend class AsyncStream;

  struct Producer {
    explicit Producer(std::shared_ptr<detail::AsyncStreamState<T>> s) : state(std::move(s)) {}
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;
    ~Producer() { state->terminate(AsyncStreamTermination::finished); }
    std::shared_ptr<detail::AsyncStreamState<T>> state;
  };

  explicit AsyncStreamContinuation(std::shared_ptr<detail::AsyncStreamState<T>> state)
      : producer_(std::make_shared<Producer>(std::move(state))) {}

  std::shared_ptr<Producer> producer_;
};

// The consuming end: move-only, one consumer.
template <class T>
class AsyncStream {
 public:
  using Continuation = AsyncStreamContinuation<T>;

  static std::pair<AsyncStream, Continuation> make() {
    auto state = std::make_shared<detail::AsyncStreamState<T>>();
    return {AsyncStream(state), Continuation(state)};
  }

  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { release(); }

  // The next value, or nullopt once the stream has ended. One next() at a time: a second
  // concurrent call gets nullopt at once.
  asio::awaitable<std::optional<T>> next() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        detail::InitiateNext<T>{state_}, asio::use_awaitable);
  }

 private:
  explicit AsyncStream(std::shared_ptr<detail::AsyncStreamState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (state_) std::exchange(state_, nullptr)->terminate(AsyncStreamTermination::cancelled);
  }

  std::shared_ptr<detail::AsyncStreamState<T>> state_;
};

}  // namespace lw
