#include "support/async/ManualClock.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace lw::test {
namespace {

using namespace std::chrono_literals;

constexpr WallDate kDefaultWallStart{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
constexpr ContinuousInstant kDefaultContinuousStart{1000h};

}  // namespace

struct ManualClock::InitiateSleep {
  struct Cancel {
    Cancel(std::weak_ptr<State> s, State::Key k) : state(std::move(s)), key(k) {}
    void operator()(asio::cancellation_type_t) {
      auto s = state.lock();
      if (!s) return;
      std::unique_lock lock(s->mutex);
      auto found = s->sleeps.find(key);
      if (found == s->sleeps.end()) return;
      AnyCompletion<std::error_code> completion = std::move(found->second);
      s->sleeps.erase(found);
      lock.unlock();
      completion.complete(asio::error::operation_aborted);
    }
    std::weak_ptr<State> state;
    State::Key key;
  };

  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_lock lock(state->mutex);
    if (duration <= Duration::zero()) {
      lock.unlock();
      AnyCompletion<std::error_code>(std::move(handler)).complete(std::error_code{});
      return;
    }
    State::Key key{state->continuousNow + duration, state->nextSequence++};
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Cancel>(state, key);
    state->sleeps.emplace(key, AnyCompletion<std::error_code>(std::move(handler)));
  }

  std::shared_ptr<State> state;
  Duration duration;
};

ManualClock::ManualClock() : ManualClock(kDefaultContinuousStart, kDefaultWallStart) {}

ManualClock::ManualClock(ContinuousInstant continuousStart, WallDate wallStart)
    : state_(std::make_shared<State>()) {
  state_->continuousNow = continuousStart;
  state_->wallNow = wallStart;
}

ContinuousInstant ManualClock::continuousNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->continuousNow;
}

WallDate ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallNow;
}

asio::awaitable<void> ManualClock::sleep(Duration duration) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      InitiateSleep{state_, duration}, asio::use_awaitable);
}

void ManualClock::advance(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("ManualClock::advance: time only moves forward");
  std::vector<AnyCompletion<std::error_code>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->continuousNow += by;
    state_->wallNow += by;
    auto end = state_->sleeps.upper_bound(State::Key{state_->continuousNow, UINT64_MAX});
    for (auto it = state_->sleeps.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleeps.erase(state_->sleeps.begin(), end);
  }
  for (auto& completion : due) completion.complete(std::error_code{});
}

void ManualClock::setWallNow(WallDate date) {
  std::lock_guard lock(state_->mutex);
  state_->wallNow = date;
}

std::size_t ManualClock::pendingSleepCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeps.size();
}

}  // namespace lw::test
