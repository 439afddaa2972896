/*
 * Keeps items in a map by service and account, with one mutex over items, failure and observers.
 * Each item call first checks for a set failure and then validates the names, so a failing
 * keychain reports its failure even for a bad name. Observers are copied under the lock and called
 * after it is released.
 */
#include "support/InMemoryKeychain.h"

#include <vector>

namespace lw::test {

namespace {

std::pair<std::string, std::string> itemKey(std::string_view service, std::string_view account) {
  requireKeychainName(service);
  requireKeychainName(account);
  return {std::string(service), std::string(account)};
}

}  // namespace

void InMemoryKeychain::add(std::string_view service, std::string_view account,
                           std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  requireAnswering();
  // try_emplace leaves an existing item untouched, so a refused duplicate changes nothing.
  auto [it, inserted] = items_.try_emplace(itemKey(service, account), crypto::SecureBytes(data));
  if (!inserted) throw KeychainError(KeychainError::Code::duplicateItem);
}

std::optional<crypto::SecureBytes> InMemoryKeychain::copy(std::string_view service,
                                                          std::string_view account) {
  std::lock_guard lock(mutex_);
  requireAnswering();
  auto found = items_.find(itemKey(service, account));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void InMemoryKeychain::update(std::string_view service, std::string_view account,
                              std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  requireAnswering();
  auto found = items_.find(itemKey(service, account));
  if (found == items_.end()) throw KeychainError(KeychainError::Code::itemNotFound);
  found->second = crypto::SecureBytes(data);
}

bool InMemoryKeychain::deleteItem(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  requireAnswering();
  // erase returns 0 or 1 here, which tells whether there was an item.
  return items_.erase(itemKey(service, account)) > 0;
}

std::uint64_t InMemoryKeychain::addAvailabilityObserver(AvailabilityObserver observer) {
  return addObserver(observers_, std::move(observer));
}

// A notification that has already copied its observers may still call this one after the removal.
void InMemoryKeychain::removeAvailabilityObserver(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

std::uint64_t InMemoryKeychain::addUnlockWaitObserver(UnlockWaitObserver observer) {
  return addObserver(unlockWaitObservers_, std::move(observer));
}

void InMemoryKeychain::removeUnlockWaitObserver(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  unlockWaitObservers_.erase(token);
}

void InMemoryKeychain::beginUnlockWait() { tell(unlockWaitObservers_); }

void InMemoryKeychain::setFailure(std::optional<KeychainError::Code> failure) {
  bool answersAgain = false;
  {
    std::lock_guard lock(mutex_);
    // Only the step from a failure to none counts: changing one failure for another, or clearing
    // when none is set, tells nobody.
    answersAgain = failure_ && !failure;
    failure_ = failure;
  }
  // Comes after the block because tell locks the same mutex, which is not recursive.
  if (answersAgain) tell(observers_);
}

std::uint64_t InMemoryKeychain::addObserver(Observers& observers, std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  // Both kinds of observers draw on this counter, so a token is never shared between them.
  const std::uint64_t token = nextObserverToken_++;
  observers.emplace(token, std::move(observer));
  return token;
}

void InMemoryKeychain::tell(const Observers& observers) {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, observer] : observers) told.push_back(observer);
  }
  // Outside the lock: an observer may call the keychain again.
  for (const std::function<void()>& observer : told) observer();
}

void InMemoryKeychain::setAnswering(bool answering) {
  setFailure(answering ? std::nullopt : std::optional(KeychainError::Code::unavailable));
}

// Takes no lock itself: the caller must already hold mutex_.
void InMemoryKeychain::requireAnswering() const {
  if (failure_) throw KeychainError(*failure_);
}

}  // namespace lw::test
