#pragma once

// Work that the keychain refused as unavailable waits here for the keyring to answer again,
// instead of asking again on a timer: each asking of a locked keyring may raise another unlock
// prompt. It also hears when a call begins to wait for the user to unlock the keyring, so that
// work can say that it waits for the keyring. Holds its observers of the keychain for as long as
// it lives; the waits resume on the executor it was made with, and are touched only there.
//
//   const std::uint64_t seen = availability->generation();   // before the try
//   if (!tryWithTheKey()) co_await availability->after(seen);

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Keychain.h"
#include "core/async/AnyCompletion.h"

namespace lw {

class KeychainAvailability : public std::enable_shared_from_this<KeychainAvailability> {
 public:
  static std::shared_ptr<KeychainAvailability> make(asio::any_io_executor executor,
                                                    std::shared_ptr<Keychain> keychain);
  ~KeychainAvailability();
  KeychainAvailability(const KeychainAvailability&) = delete;
  KeychainAvailability& operator=(const KeychainAvailability&) = delete;

  // How many times the keychain has said that it may answer now. Taken before a try, so that an
  // answer that comes during the try is not missed.
  std::uint64_t generation() const { return answers_.generation; }
  // Completes once the keychain has said that it may answer after `seen` was taken; at once when
  // it did already. A wait still parked when this is destroyed is destroyed with it, not resumed.
  asio::awaitable<void> after(std::uint64_t seen) { return signalled(&KeychainAvailability::answers_, seen); }

  // Likewise for the keychain's word that a call began to wait for the user to unlock it.
  std::uint64_t unlockWaits() const { return unlockWaits_.generation; }
  asio::awaitable<void> afterUnlockWait(std::uint64_t seen) {
    return signalled(&KeychainAvailability::unlockWaits_, seen);
  }

 private:
  struct Signal {
    std::uint64_t generation = 0;
    std::vector<AnyCompletion<>> waiters;
  };

  KeychainAvailability(asio::any_io_executor executor, std::shared_ptr<Keychain> keychain);
  asio::awaitable<void> signalled(Signal KeychainAvailability::*signal, std::uint64_t seen);
  void raise(Signal KeychainAvailability::*signal);

  asio::any_io_executor executor_;
  std::shared_ptr<Keychain> keychain_;
  std::uint64_t token_ = 0;
  std::uint64_t unlockWaitToken_ = 0;
  Signal answers_;
  Signal unlockWaits_;
};

}  // namespace lw
