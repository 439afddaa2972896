#pragma once

// The device credential in the keychain: exactly one item (service
// "com.lumenwarden.companion.desktop-session.v1", account "current-device") holding the
// StoredCredential as JSON. Every mutation passes one first-in-first-out gate, so that the
// conditional ones (replace, deleteIfMatching) never overwrite or remove a credential that
// somebody else changed between their read and their write.
//
// Keychain calls block, so each one runs on the blocking pool and the caller resumes on its own
// executor. The store keeps no copy: every read goes to the keychain.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "connection/StoredCredential.h"
#include "core/Keychain.h"
#include "core/async/AnyCompletion.h"

namespace lw {

inline constexpr std::string_view kCredentialService = "com.lumenwarden.companion.desktop-session.v1";
inline constexpr std::string_view kCredentialAccount = "current-device";

// Every operation throws DesktopCompanionClientError; keychain faults map to its keychain cases
// (no Secret Service at all is keychainUnavailable, never "no credential").
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored credential, none when there is no item. Takes no gate.
  virtual asio::awaitable<std::optional<StoredCredential>> load() = 0;
  // Writes the credential, creating the item when there is none.
  virtual asio::awaitable<void> save(StoredCredential credential) = 0;
  // Removes the item; a missing item counts as removed.
  virtual asio::awaitable<void> deleteCredential() = 0;
  // Writes `replacement` only when the stored credential equals `expected` (both absent counts
  // as equal); returns whether it wrote.
  virtual asio::awaitable<bool> replace(StoredCredential replacement,
                                        std::optional<StoredCredential> expected) = 0;
  // Removes the item only when the stored credential equals `expected`; returns whether it did.
  virtual asio::awaitable<bool> deleteIfMatching(std::optional<StoredCredential> expected) = 0;
};

// A first-in-first-out lock for coroutines on any executor. Waiting is not cancellable: a
// cancelled waiter keeps its place and proceeds when its turn comes.
class CredentialStoreMutationGate {
 public:
  // Releases the gate it was given when it goes, on every path out of the holder's scope.
  class Hold {
   public:
    // Holds nothing; Asio needs a default-constructible result.
    Hold() = default;
    explicit Hold(CredentialStoreMutationGate& gate) : gate_(&gate) {}
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        reset();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    // Releases now rather than at the end of the scope.
    void reset() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->release();
    }

   private:
    CredentialStoreMutationGate* gate_ = nullptr;
  };

  CredentialStoreMutationGate() = default;
  CredentialStoreMutationGate(const CredentialStoreMutationGate&) = delete;
  CredentialStoreMutationGate& operator=(const CredentialStoreMutationGate&) = delete;

  // Returns once the caller holds the gate; callers are served in the order they arrived.
  asio::awaitable<Hold> acquire();
  // Hands the gate straight to the first waiter, so nobody can take it in between, or unlocks it.
  void release();

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  struct Initiate;

  mutable std::mutex mutex_;
  bool isLocked_ = false;
  std::deque<AnyCompletion<>> waiters_;
};

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // `blocking` runs the keychain calls (the blocking pool; the test's io_context in tests).
  SecretServiceCredentialStore(asio::any_io_executor blocking, std::shared_ptr<Keychain> keychain);

  asio::awaitable<std::optional<StoredCredential>> load() override;
  asio::awaitable<void> save(StoredCredential credential) override;
  asio::awaitable<void> deleteCredential() override;
  asio::awaitable<bool> replace(StoredCredential replacement,
                                std::optional<StoredCredential> expected) override;
  asio::awaitable<bool> deleteIfMatching(std::optional<StoredCredential> expected) override;

  CredentialStoreMutationGate& mutationGate() { return gate_; }

 private:
  // The ungated steps; the gated operations hold the gate around them.
  asio::awaitable<std::optional<StoredCredential>> readStep();
  asio::awaitable<void> writeStep(StoredCredential credential);
  asio::awaitable<void> removeStep();

  asio::any_io_executor blocking_;
  std::shared_ptr<Keychain> keychain_;
  CredentialStoreMutationGate gate_;
};

}  // namespace lw
