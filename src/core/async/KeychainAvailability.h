#pragma once

// Work that the keychain refused as unavailable waits here for the keyring to answer again,
// instead of asking again on a timer: each asking of a locked keyring may raise another unlock
// prompt. Holds one availability observer of the keychain for as long as it lives; the waits
// resume on the executor it was made with, and are touched only there.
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
  std::uint64_t generation() const { return generation_; }
  // Completes once the keychain has said that it may answer after `seen` was taken; at once when
  // it did already. A wait still parked when this is destroyed is destroyed with it, not resumed.
  asio::awaitable<void> after(std::uint64_t seen);

 private:
  KeychainAvailability(asio::any_io_executor executor, std::shared_ptr<Keychain> keychain);
  void answered();

  asio::any_io_executor executor_;
  std::shared_ptr<Keychain> keychain_;
  std::uint64_t token_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<AnyCompletion<>> waiters_;
};

}  // namespace lw
