/*
 * Keeps one credential in the keychain as canonical JSON and serialises the changes made to it.
 * The free functions do the blocking keychain work and turn its faults into client errors; the
 * step methods run them on the blocking executor, and the public operations put the steps
 * together. A mutation first waits for the gate, then reads, compares and writes while its Hold
 * lives. The gate's own mutex guards only the flag and the queue and is not held across a
 * suspension.
 */
#include "connection/CredentialStore.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "connection/ConnectionKeychain.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Json.h"
#include "core/async/BlockingService.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

// An absent item gives none, while a keychain fault or undecodable content throws, so a caller can
// tell "never paired" from "cannot tell".
std::optional<StoredCredential> readCredential(Keychain& keychain) {
  std::optional<crypto::SecureBytes> item;
  try {
    item = keychain.copy(kCredentialService, kCredentialAccount);
  } catch (const KeychainError& error) {
    throwKeychainError(error, Code::keychainReadFailed);
  }
  if (!item) return std::nullopt;
  // The view points into the item's own bytes, so the item has to outlive the parse.
  const std::string_view text(reinterpret_cast<const char*>(item->data()), item->size());
  try {
    return StoredCredential::fromJson(json::parseStrict(text));
  } catch (const std::exception&) {
    // What failed to decode is a secret: the case alone is reported. The item stays as it is.
    throw DesktopCompanionClientError(Code::keychainMalformed);
  }
}

void writeCredential(Keychain& keychain, const StoredCredential& credential) {
  std::string encoded;
  try {
    encoded = json::canonical(credential.toJson());
  } catch (const std::exception&) {
    throw DesktopCompanionClientError(Code::keychainWriteFailed);
  }
  // The bytes are copied before the JSON text is overwritten with zeros; from here on only the
  // copy holds the credential.
  crypto::SecureBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  std::fill(encoded.begin(), encoded.end(), '\0');
  // The address is recorded before the credential is written. If recording throws, the stored
  // credential is still the earlier one, and no credential with a deployment id is written ahead
  // of its address. Without a deployment id there is nothing to file the address under.
  if (credential.deploymentID) {
    recordDeviceAddress(keychain, credential.deploymentURL, credential.deploymentID->rawValue, credential.deviceID);
  }
  try {
    try {
      keychain.update(kCredentialService, kCredentialAccount, bytes.span());
    } catch (const KeychainError& error) {
      // Only a missing item leads on to the add. Any other fault is rethrown to the outer handler,
      // which also receives what the add throws, so both calls are reported by the same mapping.
      if (error.code() != KeychainError::Code::itemNotFound) throw;
      keychain.add(kCredentialService, kCredentialAccount, bytes.span());
    }
  } catch (const KeychainError& error) {
    // A duplicate from the add (another process created the item meanwhile) is a failed write.
    throwKeychainError(error, Code::keychainWriteFailed);
  }
}

void removeCredential(Keychain& keychain) {
  try {
    (void)keychain.deleteItem(kCredentialService, kCredentialAccount);
  } catch (const KeychainError& error) {
    throwKeychainError(error, Code::keychainDeleteFailed);
  }
}

}  // namespace

// Decides under the mutex whether the caller gets the gate now or queues. A free gate is marked
// locked before the mutex is let go, so two simultaneous callers cannot both find it free; the
// completion runs after the unlock.
struct CredentialStoreMutationGate::Initiate {
  template <class Handler>
  void operator()(Handler handler) const {
    AnyCompletion<> waiter(std::move(handler));
    {
      const std::lock_guard lock(gate->mutex_);
      if (gate->isLocked_) {
        gate->waiters_.push_back(std::move(waiter));
        return;
      }
      gate->isLocked_ = true;
    }
    waiter.complete();
  }
  CredentialStoreMutationGate* gate;
};

// By the time the wait ends, the gate is already marked as taken for this caller, either by
// Initiate or by the release that passed it on. The Hold therefore only takes over the duty to
// release.
asio::awaitable<CredentialStoreMutationGate::Hold> CredentialStoreMutationGate::acquire() {
  // No cancellation slot is connected: a waiter keeps its place whatever happens to its task.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiate{this}, asio::use_awaitable);
  co_return Hold(*this);
}

void CredentialStoreMutationGate::release() {
  AnyCompletion<> next;
  {
    const std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      isLocked_ = false;
      return;
    }
    // isLocked_ stays true during the handover. With A holding and B and C queued, A's release
    // wakes B and leaves C waiting; a newcomer D still sees a locked gate and queues behind C.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Completed outside the mutex, because the resumed waiter may itself call into the gate, which
  // locks the same non-recursive mutex.
  next.complete();
}

bool CredentialStoreMutationGate::isLocked() const {
  const std::lock_guard lock(mutex_);
  return isLocked_;
}

// Counts the queued callers only; the current holder is not among them.
std::size_t CredentialStoreMutationGate::waiterCount() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

SecretServiceCredentialStore::SecretServiceCredentialStore(asio::any_io_executor blocking,
                                                           std::shared_ptr<Keychain> keychain)
    : blocking_(std::move(blocking)), keychain_(std::move(keychain)) {
  // Tests the member, since the parameter has been moved from. The steps dereference the keychain
  // without a further check.
  if (!keychain_) throw std::invalid_argument("SecretServiceCredentialStore: no keychain");
}

asio::awaitable<std::optional<StoredCredential>> SecretServiceCredentialStore::readStep() {
  return runBlocking(blocking_, [keychain = keychain_] { return readCredential(*keychain); });
}

// The closure owns the credential and shares the keychain, so the work on the other executor does
// not depend on the caller's argument.
asio::awaitable<void> SecretServiceCredentialStore::writeStep(StoredCredential credential) {
  return runBlocking(blocking_, [keychain = keychain_, credential = std::move(credential)] {
    writeCredential(*keychain, credential);
  });
}

asio::awaitable<void> SecretServiceCredentialStore::removeStep() {
  return runBlocking(blocking_, [keychain = keychain_] { removeCredential(*keychain); });
}

asio::awaitable<std::optional<StoredCredential>> SecretServiceCredentialStore::load() { return readStep(); }

asio::awaitable<void> SecretServiceCredentialStore::save(StoredCredential credential) {
  // The Hold needs a name: an unnamed result would be destroyed at the end of this statement and
  // free the gate before the write.
  const CredentialStoreMutationGate::Hold hold = co_await gate_.acquire();
  co_await writeStep(std::move(credential));
}

asio::awaitable<void> SecretServiceCredentialStore::deleteCredential() {
  const CredentialStoreMutationGate::Hold hold = co_await gate_.acquire();
  co_await removeStep();
}

asio::awaitable<bool> SecretServiceCredentialStore::replace(StoredCredential replacement,
                                                            std::optional<StoredCredential> expected) {
  const CredentialStoreMutationGate::Hold hold = co_await gate_.acquire();
  const std::optional<StoredCredential> current = co_await readStep();
  // With no `expected`, this writes only if nothing is stored yet. A stored credential that
  // differs, or one that has vanished, gives false and leaves the keychain as it is.
  if (current != expected) co_return false;
  co_await writeStep(std::move(replacement));
  co_return true;
}

asio::awaitable<bool> SecretServiceCredentialStore::deleteIfMatching(std::optional<StoredCredential> expected) {
  const CredentialStoreMutationGate::Hold hold = co_await gate_.acquire();
  const std::optional<StoredCredential> current = co_await readStep();
  // When nothing is stored and nothing was expected, the two match: the removal still runs and the
  // answer is true.
  if (current != expected) co_return false;
  co_await removeStep();
  co_return true;
}

}  // namespace lw
