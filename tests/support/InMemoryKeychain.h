#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/Keychain.h"

namespace lw::test {

// A keychain held in memory, with the semantics of the real one.
class InMemoryKeychain final : public Keychain {
 public:
  void add(std::string_view service, std::string_view account,
           std::span<const std::uint8_t> data) override;
  std::optional<crypto::SecureBytes> copy(std::string_view service,
                                          std::string_view account) override;
  void update(std::string_view service, std::string_view account,
              std::span<const std::uint8_t> data) override;
  bool deleteItem(std::string_view service, std::string_view account) override;

  std::uint64_t addAvailabilityObserver(AvailabilityObserver observer) override;
  void removeAvailabilityObserver(std::uint64_t token) override;
  std::uint64_t addUnlockWaitObserver(UnlockWaitObserver observer) override;
  void removeUnlockWaitObserver(std::uint64_t token) override;

  // Tells the unlock-wait observers, on the caller's thread, that a call began to wait for the
  // user to unlock the keyring, as a keyring asking its user does.
  void beginUnlockWait();

  // A keychain that fails: every call throws `failure` (unavailable: locked, its prompt
  // unanswered, no provider; failure: an error of the service) until it is set to nullopt, its
  // items kept as they were. Answering again, it tells its availability observers, on the
  // caller's thread.
  void setFailure(std::optional<KeychainError::Code> failure);
  // setFailure(unavailable), or nullopt.
  void setAnswering(bool answering);

 private:
  void requireAnswering() const;
  using Observers = std::map<std::uint64_t, std::function<void()>>;
  std::uint64_t addObserver(Observers& observers, std::function<void()> observer);
  void tell(const Observers& observers);

  using ItemKey = std::pair<std::string, std::string>;

  std::mutex mutex_;
  std::map<ItemKey, crypto::SecureBytes> items_;
  std::optional<KeychainError::Code> failure_;
  Observers observers_;
  Observers unlockWaitObservers_;
  std::uint64_t nextObserverToken_ = 1;
};

}  // namespace lw::test
