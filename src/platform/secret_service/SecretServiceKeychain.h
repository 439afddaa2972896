#pragma once

// The keychain over the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC), reached
// through libsecret on the session bus.
//
// Items live in the default collection (the login keyring) under the schema
// "com.lumenwarden.companion.KeychainItem" with the attributes "service" and "account"; their
// secret is the raw bytes with content type "application/octet-stream". There is no fallback:
// when no Secret Service answers, or the item's collection stays locked, calls throw
// KeychainError::Code::unavailable.
//
// Calls are synchronous and may wait for the user to unlock the keyring; callers run them on
// the blocking pool. One mutex serializes them. Each call, its wait for the one before included,
// has a time limit: an unlock prompt has no end of its own, and once the limit has passed the
// call is cancelled (a prompt with it) and throws unavailable.

#include <chrono>
#include <memory>
#include <mutex>

#include "core/Keychain.h"

namespace lw {

class SecretServiceKeychain final : public Keychain {
 public:
  // Long enough for the user to type the keyring's password.
  static constexpr std::chrono::milliseconds kCallTimeLimit{60'000};

  // Connects on first use; constructing does no input or output.
  SecretServiceKeychain();
  explicit SecretServiceKeychain(std::chrono::milliseconds callTimeLimit);
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  void add(std::string_view service, std::string_view account,
           std::span<const std::uint8_t> data) override;
  std::optional<crypto::SecureBytes> copy(std::string_view service,
                                          std::string_view account) override;
  void update(std::string_view service, std::string_view account,
              std::span<const std::uint8_t> data) override;
  bool deleteItem(std::string_view service, std::string_view account) override;

 private:
  struct Connection;
  class CallWatchdog;
  class CallDeadline;

  // The lock of one call, taken by its deadline (else unavailable).
  std::unique_lock<std::timed_mutex> lockWithinLimit(std::chrono::steady_clock::time_point deadline);

  std::chrono::milliseconds callTimeLimit_;
  std::timed_mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<CallWatchdog> watchdog_;
};

}  // namespace lw
