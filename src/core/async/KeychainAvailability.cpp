#include "core/async/KeychainAvailability.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace lw {

std::shared_ptr<KeychainAvailability> KeychainAvailability::make(asio::any_io_executor executor,
                                                                 std::shared_ptr<Keychain> keychain) {
  std::shared_ptr<KeychainAvailability> availability(
      new KeychainAvailability(std::move(executor), std::move(keychain)));
  // The keychain calls from a thread of its own, and may call once more after the observer was
  // removed: the answer is carried to the executor, and goes nowhere once this is gone.
  availability->token_ = availability->keychain_->addAvailabilityObserver(
      [weak = std::weak_ptr(availability), executor = availability->executor_] {
        asio::post(executor, [weak] {
          if (const std::shared_ptr<KeychainAvailability> self = weak.lock()) self->answered();
        });
      });
  return availability;
}

KeychainAvailability::KeychainAvailability(asio::any_io_executor executor, std::shared_ptr<Keychain> keychain)
    : executor_(std::move(executor)), keychain_(std::move(keychain)) {}

KeychainAvailability::~KeychainAvailability() { keychain_->removeAvailabilityObserver(token_); }

asio::awaitable<void> KeychainAvailability::after(std::uint64_t seen) {
  while (generation_ <= seen) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, asio::use_awaitable);
  }
}

void KeychainAvailability::answered() {
  ++generation_;
  for (AnyCompletion<>& waiter : std::exchange(waiters_, {})) waiter.complete();
}

}  // namespace lw
