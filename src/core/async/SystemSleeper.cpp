#include "core/async/SystemSleeper.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "core/async/SystemClock.h"

namespace lw {
namespace {

struct ContinuousTimerClock {
  using rep = Duration::rep;
  using period = Duration::period;
  using duration = Duration;
  using time_point = ContinuousInstant;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return readContinuousClock(); }
};

// The reactor waits on CLOCK_MONOTONIC, which stands still while the machine is suspended.
// Waking at least once a second makes a sleep that ran out during a suspension end within a
// second of resuming, as a sleep on the continuous clock should.
struct ContinuousTimerWaitTraits {
  static constexpr Duration kLongestWait = std::chrono::seconds{1};
  static Duration to_wait_duration(const Duration& d) { return std::min(d, kLongestWait); }
  static Duration to_wait_duration(const ContinuousInstant& t) {
    return std::min(t - ContinuousTimerClock::now(), kLongestWait);
  }
};

using ContinuousTimer =
    asio::basic_waitable_timer<ContinuousTimerClock, ContinuousTimerWaitTraits, asio::any_io_executor>;

}  // namespace

asio::awaitable<void> SystemSleeper::sleep(Duration duration) {
  ContinuousTimer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lw
