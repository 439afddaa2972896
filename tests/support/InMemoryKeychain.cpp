#include "support/InMemoryKeychain.h"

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
  return items_.erase(itemKey(service, account)) > 0;
}

void InMemoryKeychain::setAnswering(bool answering) {
  std::lock_guard lock(mutex_);
  answering_ = answering;
}

void InMemoryKeychain::requireAnswering() const {
  if (!answering_) throw KeychainError(KeychainError::Code::unavailable);
}

}  // namespace lw::test
