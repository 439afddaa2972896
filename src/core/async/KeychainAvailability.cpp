/*
 * Turns the keychain's callbacks into wake-ups of coroutines on one executor. Each callback posts
 * a raise of its signal there, and the raise advances that signal's generation and completes the
 * waits parked on it. Because counting and parking happen on the same executor, no lock guards
 * them.
 */
#include "core/async/KeychainAvailability.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace lw {

std::shared_ptr<KeychainAvailability> KeychainAvailability::make(asio::any_io_executor executor,
                                                                 std::shared_ptr<Keychain> keychain) {
  // The shared pointer must exist before the observers are registered, as their callbacks hold it
  // weakly: a strong one would keep this object alive through its own keychain.
  std::shared_ptr<KeychainAvailability> availability(
      new KeychainAvailability(std::move(executor), std::move(keychain)));
  // The keychain calls from a thread of its own, and may call once more after the observer was
  // removed: the news is carried to the executor, and goes nowhere once this is gone.
  const auto carry = [weak = std::weak_ptr(availability),
                      executor = availability->executor_](Signal KeychainAvailability::*signal) {
    return [weak, executor, signal] {
      asio::post(executor, [weak, signal] {
        if (const std::shared_ptr<KeychainAvailability> self = weak.lock()) self->raise(signal);
      });
    };
  };
  availability->token_ = availability->keychain_->addAvailabilityObserver(carry(&KeychainAvailability::answers_));
  availability->unlockWaitToken_ =
      availability->keychain_->addUnlockWaitObserver(carry(&KeychainAvailability::unlockWaits_));
  return availability;
}

KeychainAvailability::KeychainAvailability(asio::any_io_executor executor, std::shared_ptr<Keychain> keychain)
    : executor_(std::move(executor)), keychain_(std::move(keychain)) {}

KeychainAvailability::~KeychainAvailability() {
  keychain_->removeAvailabilityObserver(token_);
  keychain_->removeUnlockWaitObserver(unlockWaitToken_);
}

asio::awaitable<void> KeychainAvailability::signalled(Signal KeychainAvailability::*signal, std::uint64_t seen) {
  // With `seen` and the generation both 3 the wait parks; a raise makes it 4 and the loop ends.
  // Had it been 4 already, nothing would park.
  while ((this->*signal).generation <= seen) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, signal](auto handler) { (this->*signal).waiters.emplace_back(std::move(handler)); },
        asio::use_awaitable);
  }
}

void KeychainAvailability::raise(Signal KeychainAvailability::*signal) {
  Signal& raised = this->*signal;
  ++raised.generation;
  // Completing only posts each handler, so no coroutine resumes inside this loop.
  for (AnyCompletion<>& waiter : std::exchange(raised.waiters, {})) waiter.complete();
}

}  // namespace lw
