#pragma once

// Waiting on the continuous clock. Code that sleeps takes a Sleeper, so that tests complete
// sleeps by advancing a ManualClock and production waits on a timer (SystemSleeper).
//
//   co_await sleeper.sleep(std::chrono::seconds{1});
//
// A sleep is cancelled through the awaiting coroutine's cancellation slot (TaskHandle::cancel,
// or any Asio cancellation signal bound to it). A cancelled sleep ends at once by throwing
// asio::system_error with asio::error::operation_aborted; callers that treat cancellation as
// "stop" catch it, or let it end their task. A duration of zero or less completes at once.

#include <asio/awaitable.hpp>

#include "core/Time.h"

namespace lw {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(Duration duration) = 0;
};

}  // namespace lw
