#pragma once

// Virtual time for tests: a Clock and a Sleeper whose sleeps complete only when the test calls
// advance(), earliest deadline first (equal deadlines in the order the sleeps began). A
// cancelled sleep ends at once. Thread-safe, so actors on other executors may sleep on it too.
//
// Completions are posted to each sleeper's executor: after advance(), run the ready handlers
// so that the woken coroutines continue:
//
//   asio::io_context context;
//   ManualClock clock;                       // after the context: it must be destroyed first
//   spawnTask(context.get_executor(), subject(&clock));
//   runReady(context);                       // the subject is now asleep
//   clock.advance(std::chrono::seconds{5});
//   runReady(context);                       // ... and has woken up

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/async/AnyCompletion.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"

namespace lw::test {

class ManualClock final : public Clock, public Sleeper {
 public:
  // Starts at an arbitrary continuous instant and at 2024-01-01T00:00:00Z.
  ManualClock();
  ManualClock(ContinuousInstant continuousStart, WallDate wallStart);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  ContinuousInstant continuousNow() const override;
  WallDate wallNow() const override;
  asio::awaitable<void> sleep(Duration duration) override;

  // Moves both clocks forward and completes every sleep that is due by the new instant.
  void advance(Duration by);
  // A wall-clock change (the user set the date); the continuous clock does not move.
  void setWallNow(WallDate date);
  // Sleeps begun and neither due nor cancelled yet.
  std::size_t pendingSleepCount() const;

 private:
  struct State {
    using Key = std::pair<ContinuousInstant, std::uint64_t>;  // deadline, order of arrival
    mutable std::mutex mutex;
    ContinuousInstant continuousNow;
    WallDate wallNow;
    std::uint64_t nextSequence = 0;
    std::map<Key, AnyCompletion<std::error_code>> sleeps;
  };
  struct InitiateSleep;

  std::shared_ptr<State> state_;
};

}  // namespace lw::test
