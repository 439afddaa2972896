#pragma once

// The keychain: secret items addressed by service and account, holding bytes.
//
// Production stores them in the Secret Service (platform/secret_service); tests use an
// in-memory keychain. There is no plain-file keychain: where no secure store answers, callers
// get KeychainError::Code::unavailable.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "core/Crypto.h"

namespace lw {

class KeychainError : public std::runtime_error {
 public:
  enum class Code {
    itemNotFound,   // update of an item that does not exist
    duplicateItem,  // add of an item that exists already
    unavailable,    // no keychain answers, it is locked, or the user declined to unlock it
    failure,        // any other failure of the keychain
  };

  explicit KeychainError(Code code);
  Code code() const { return code_; }

 private:
  Code code_;
};

std::string_view toString(KeychainError::Code code);

// Service and account names are non-empty UTF-8 text without NUL, so that every keychain can
// store them as they are. Anything else is a programming error: std::invalid_argument.
void requireKeychainName(std::string_view name);

// Implementations are thread-safe; each call may block on disk or inter-process work, so
// callers on the core queue run them on the blocking pool.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Creates the item. Throws duplicateItem, leaving the existing item untouched, when it exists.
  virtual void add(std::string_view service, std::string_view account,
                   std::span<const std::uint8_t> data) = 0;
  // The item's bytes, or nullopt when there is no such item.
  virtual std::optional<crypto::SecureBytes> copy(std::string_view service,
                                                  std::string_view account) = 0;
  // Replaces the bytes of an existing item. Throws itemNotFound when there is none.
  virtual void update(std::string_view service, std::string_view account,
                      std::span<const std::uint8_t> data) = 0;
  // Deletes the item; returns false when there was none.
  virtual bool deleteItem(std::string_view service, std::string_view account) = 0;
};

}  // namespace lw
