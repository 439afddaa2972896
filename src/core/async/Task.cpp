/*
 * Runs a coroutine as a task of its own and lets a handle cancel it. The handle and the completion
 * handler share one State, so either may go first. A cancel sets a flag and emits the signal; the
 * completion handler reads the flag to tell a requested end from a failure.
 */
#include "core/async/Task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <exception>

namespace lw {

struct TaskHandle::State {
  explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted only on `executor`
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

namespace {

// `error` must not be null: rethrowing a null pointer is undefined, so the caller tests it first.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskHandle::cancel() const {
  if (!state_ || state_->finished) return;
  // Set before the dispatch, which may emit inline; otherwise the task could end before its
  // cancellation counts as requested.
  state_->cancelled = true;
  asio::dispatch(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::isFinished() const noexcept { return !state_ || state_->finished; }

TaskHandle spawnTask(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto slot = state->signal.slot();
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                   state->finished = true;
                   if (error && !(state->cancelled && isCancellation(error))) std::rethrow_exception(error);
                 }));
  return TaskHandle(std::move(state));
}

}  // namespace lw
