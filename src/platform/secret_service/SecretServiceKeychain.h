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
// Calls are synchronous for their caller and may wait for the user to unlock the keyring;
// callers run them on the blocking pool. The keychain's own thread makes them, one at a time,
// through libsecret's asynchronous calls on a main context of its own. Each caller gets its
// answer by its time limit (its wait for the calls before it included), whatever the provider
// does: an unlock prompt has no end of its own. A call past its limit is answered unavailable and
// left behind, and the next one goes ahead over a fresh connection.
//
// A search that finds nothing proves the item gone only while the provider has a collection and
// every one is unlocked: KeePassXC leaves a locked database out of searches altogether, and has no
// collection while no database is open. Otherwise the call unlocks the locked collections, or waits
// for one to appear, as for a locked item.
//
// Unlocking is the keychain's own business, not libsecret's: one unlock prompt at most for the
// whole keychain, opened by the first call that meets a locked item or collection, and left up
// until the user answers it. Once the user declined it, automatic work is answered unavailable
// without a new prompt until the user asks for work that needs the keyring (permitUnlockPrompt) or
// the keyring is unlocked another way. It is never dismissed for a caller past its limit (a provider may
// never complete a dismissed prompt, and gnome-keyring aborts on a dismissal after the collection
// was unlocked another way). Calls that meet the locked keyring meanwhile wait on that prompt,
// each within its own limit, and go on as soon as a collection's Locked property turns false,
// whoever unlocked it; the availability observers hear of it then, and of a provider that
// appears on the bus. Once the process quits (abandonWaits), no call waits on the prompt or asks
// for one, and a call under way gets a couple of seconds at most.

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/Keychain.h"

namespace lw {

class SecretServiceKeychain final : public Keychain {
 public:
  // Long enough for the user to type the keyring's password.
  static constexpr std::chrono::milliseconds kCallTimeLimit{60'000};

  // Connects on first use; constructing starts the keychain's thread and does no input or
  // output.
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

  std::uint64_t addAvailabilityObserver(AvailabilityObserver observer) override;
  void removeAvailabilityObserver(std::uint64_t token) override;
  void abandonWaits() override;
  void permitUnlockPrompt() override;
  bool waitsForUser() const override;

 private:
  class Engine;
  struct Operation;

  // Queues the operation on the keychain's thread and waits for its answer until its deadline.
  void perform(const std::shared_ptr<Operation>& operation);

  std::chrono::milliseconds callTimeLimit_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace lw
