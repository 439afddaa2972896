#pragma once

// One timer for the drain passes of a capture run's tracks. Every 10 ms it runs each registered
// pass, in the order they were added, on its strand: both tracks cost one wake-up per tick, and
// a pass that finds its queue empty hands nothing to any other thread. With no pass registered
// the ticker does not wake at all.
//
// Given a strand of an executor run by one thread (capture's own in production), the tick, the
// passes and the work they hand on run where the timer woke up.
//
// Everything but make() and strand() is called on strand() only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/Time.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"

namespace lw {

class CaptureDrainTicker : public std::enable_shared_from_this<CaptureDrainTicker> {
 public:
  using PassID = std::uint64_t;

  static constexpr Duration kInterval = std::chrono::milliseconds{10};

  // `sleeper` outlives the ticker and its loop.
  static std::shared_ptr<CaptureDrainTicker> make(ActorStrand strand, Sleeper& sleeper);
  CaptureDrainTicker(const CaptureDrainTicker&) = delete;
  CaptureDrainTicker& operator=(const CaptureDrainTicker&) = delete;
  ~CaptureDrainTicker();

  const ActorStrand& strand() const { return strand_; }

  // Runs `pass` at once, then on every tick until it is removed.
  PassID add(std::function<void()> pass);
  // The pass runs no more; the timer stops with the last one.
  void remove(PassID id);

 private:
  struct Pass {
    PassID id;
    std::function<void()> run;
  };

  CaptureDrainTicker(ActorStrand strand, Sleeper& sleeper) : strand_(std::move(strand)), sleeper_(sleeper) {}
  static asio::awaitable<void> loop(std::weak_ptr<CaptureDrainTicker> ticker, Sleeper* sleeper);

  ActorStrand strand_;
  Sleeper& sleeper_;
  std::vector<Pass> passes_;
  PassID nextID_ = 0;
  TaskHandle timer_;
};

}  // namespace lw
