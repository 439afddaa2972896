#pragma once

// The keychain as the process uses it, with the keyring's answers in the log: each call the
// keyring failed, in the category "keychain" with what was asked, of which service, how long the
// keyring took and its answer (unavailable: locked, its prompt unanswered, no provider, or no
// answer within the time limit); a read that found no item at debug level. Service names and
// answers only: never an account, an item's bytes or anything derived from them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/Keychain.h"
#include "core/Log.h"

namespace lw {

inline constexpr std::string_view kKeychainLogCategory = "keychain";

class LoggingKeychain final : public Keychain {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  LoggingKeychain(std::shared_ptr<Keychain> inner, std::shared_ptr<LogSink> log, SteadyNow now);

  void add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  std::optional<crypto::SecureBytes> copy(std::string_view service, std::string_view account) override;
  void update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  bool deleteItem(std::string_view service, std::string_view account) override;
  std::uint64_t addAvailabilityObserver(AvailabilityObserver observer) override;
  void removeAvailabilityObserver(std::uint64_t token) override;
  void abandonWaits() override;
  void permitUnlockPrompt() override;
  bool waitsForUser() const override { return inner_->waitsForUser(); }

 private:
  template <class Call>
  auto logged(std::string_view action, std::string_view service, Call call);

  std::shared_ptr<Keychain> inner_;
  Logger log_;
  SteadyNow now_;
};

}  // namespace lw
