#pragma once

// The keychain: secret items addressed by service and account, holding bytes.
//
// Production stores them in the Secret Service (platform/secret_service); tests use an
// in-memory keychain. There is no plain-file keychain: where no secure store answers, callers
// get KeychainError::Code::unavailable.

#include <cstdint>
#include <functional>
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

  // Work that a keyring refused as unavailable waits for this rather than asking again on a timer:
  // each asking may raise another unlock prompt. The observer is called, on a thread of the
  // keychain's own and never under a lock a caller holds, each time a keyring that could not answer
  // may answer now (its collection was unlocked, a provider appeared). The token removes it; a
  // keychain that is never unavailable never calls it.
  using AvailabilityObserver = std::function<void()>;
  virtual std::uint64_t addAvailabilityObserver(AvailabilityObserver observer) {
    (void)observer;
    return 0;
  }
  virtual void removeAvailabilityObserver(std::uint64_t token) { (void)token; }

  // The user asked for work that needs the keyring (a Retry, a recording they start or accept, a
  // Connect): after they declined an unlock prompt, the next call that meets the locked keyring
  // may ask again. Automatic work never clears that refusal. A keychain without prompts has
  // nothing to do.
  virtual void permitUnlockPrompt() {}
  // Whether a call that meets the locked keyring now waits for the user: an unlock prompt is up,
  // or the user declined it. From any thread; a keychain without prompts never does.
  virtual bool waitsForUser() const { return false; }

  // The process is quitting: the calls waiting for the user to unlock the keyring, and every call
  // after this one, are answered unavailable at once instead of at their time limit, and no new
  // unlock prompt is asked for. What waits for a key stays marked so on disk for the next launch.
  // A keychain that never waits for its user has nothing to do.
  virtual void abandonWaits() {}
};

}  // namespace lw
