#pragma once

#include <cstdint>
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

  // A keyring that cannot answer (locked, its prompt unanswered, no provider): every call throws
  // unavailable until it answers again, its items kept as they were. Answering again, it tells its
  // availability observers, on the caller's thread.
  void setAnswering(bool answering);
  // A keychain that fails otherwise (an error of the service): every call throws failure until
  // this is undone, its items kept as they were.
  void setFailing(bool failing);

 private:
  void requireAnswering() const;

  using ItemKey = std::pair<std::string, std::string>;

  std::mutex mutex_;
  std::map<ItemKey, crypto::SecureBytes> items_;
  bool answering_ = true;
  bool failing_ = false;
  std::map<std::uint64_t, AvailabilityObserver> observers_;
  std::uint64_t nextObserverToken_ = 1;
};

}  // namespace lw::test
