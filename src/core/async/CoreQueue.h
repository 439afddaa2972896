#pragma once

// The core queue: one io_context, run by the core thread. The coordinator, the effect handlers
// and the runtimes live on it and are touched only from handlers running there. Every other
// thread reaches them with post(), which runs handlers in the order they were posted.
//
//   CoreQueue coreQueue;
//   std::thread core([&] { coreQueue.run(); });      // the composition root
//   coreQueue.post([&] { coordinator.send(intent); });   // from the GUI or a worker
//   asio::co_spawn(coreQueue.executor(), task(...), ...); // coroutines bound to the core thread
//
// Code that merely needs "my executor" takes an asio::any_io_executor, not the CoreQueue.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <utility>

namespace lw {

class CoreQueue {
 public:
  using Executor = asio::io_context::executor_type;

  // The hint tells Asio that one thread runs the context, which spares it some locking.
  CoreQueue() : context_(1) {}
  CoreQueue(const CoreQueue&) = delete;
  CoreQueue& operator=(const CoreQueue&) = delete;

  Executor executor() noexcept { return context_.get_executor(); }

  // Thread-safe. Handlers posted from one thread run in that order.
  template <class Handler>
  void post(Handler&& handler) {
    asio::post(context_, std::forward<Handler>(handler));
  }

  // True inside a handler that the core queue is running.
  bool isCurrent() noexcept { return context_.get_executor().running_in_this_thread(); }

  // Runs handlers on the calling thread, waiting while idle, until stop(). Once only.
  void run() {
    auto keepRunningWhileIdle = asio::make_work_guard(context_);
    context_.run();
  }

  // Thread-safe: run() returns after the handler it is running, if any. Pending handlers are
  // destroyed with the queue, not run.
  void stop() noexcept { context_.stop(); }

 private:
  asio::io_context context_;
};

}  // namespace lw
