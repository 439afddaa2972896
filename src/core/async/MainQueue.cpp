#include "core/async/MainQueue.h"

#include <asio/executor_work_guard.hpp>

namespace lw {

// The hint tells Asio that one thread runs the context, which spares it the locking that
// several running threads would need.
MainQueue::MainQueue() : context_(1) {}

void MainQueue::run() {
  auto keepRunningWhileIdle = asio::make_work_guard(context_);
  context_.run();
}

void MainQueue::stop() noexcept { context_.stop(); }

}  // namespace lw
