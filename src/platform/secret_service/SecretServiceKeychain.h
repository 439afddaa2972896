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
// the blocking pool. One mutex serializes them.

#include <memory>
#include <mutex>

#include "core/Keychain.h"

namespace lw {

class SecretServiceKeychain final : public Keychain {
 public:
  // Connects on first use; constructing does no input or output.
  SecretServiceKeychain();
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

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace lw
