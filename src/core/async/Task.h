#pragma once

// A coroutine started on an executor, with a handle that can cancel it:
//
//   TaskHandle task = spawnTask(coreQueue.executor(), monitor(weakSelf, generation));
//   ...
//   task.cancel();
//
// cancel() may be called from any thread and any number of times; it emits a terminal
// cancellation on the task's slot from the task's own executor. The awaited operation ends at
// once (a sleep throws operation_aborted) and every later co_await of the task throws, so a
// task that must clean up catches asio::system_error. Dropping the handle does not cancel.
//
// A task ends quietly when it returns, or when cancellation ended it with operation_aborted.
// Any other exception escaping a task is a fault: it is rethrown from the executor's run().
//
// Tasks capture nothing by reference: pass weak_ptrs and values as coroutine parameters, and
// re-check generations and operation ids after every co_await.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

namespace lw {

class TaskHandle {
 public:
  // An empty handle: cancel() does nothing, isFinished() is true.
  TaskHandle() = default;

  void cancel() const;
  bool isFinished() const noexcept;

 private:
  struct State;
  friend TaskHandle spawnTask(asio::any_io_executor executor, asio::awaitable<void> body);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

TaskHandle spawnTask(asio::any_io_executor executor, asio::awaitable<void> body);

}  // namespace lw
