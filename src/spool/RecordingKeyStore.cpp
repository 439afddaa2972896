#include "spool/RecordingKeyStore.h"

#include <optional>
#include <utility>

#include "spool/SpoolError.h"

namespace lw {

namespace {

[[noreturn]] void missingKey() { throw SpoolError(SpoolError::Case::missingKey); }

// Only a keychain that answered without the item, or with a key of another length, proves a key
// gone; any failure of the keychain (locked, unanswered, no provider, a secret that did not load,
// an unexpected error of the service) says nothing about it: keyUnavailable, which is waited out.
// An existing item on creation is the one answer that refuses the new key for good: a key left by
// an earlier run is never overwritten.
[[noreturn]] void keychainFailure(const KeychainError& error) {
  if (error.code() == KeychainError::Code::duplicateItem) missingKey();
  throw SpoolError(SpoolError::Case::keyUnavailable);
}

}  // namespace

SecretServiceRecordingKeyStore::SecretServiceRecordingKeyStore(
    std::shared_ptr<Keychain> keychain, std::shared_ptr<SpoolRandomness> random,
    std::string service)
    : keychain_(std::move(keychain)), random_(std::move(random)), service_(std::move(service)) {}

crypto::SecureBytes SecretServiceRecordingKeyStore::createKey(std::string_view recordingID) {
  crypto::SecureBytes key = random_->randomBytes(crypto::kAesGcmKeySize);
  if (key.size() != crypto::kAesGcmKeySize) throw SpoolError(SpoolError::Case::invalidNonce);
  try {
    keychain_->add(service_, recordingID, key.span());
  } catch (const KeychainError& error) {
    keychainFailure(error);
  }
  return key;
}

crypto::SecureBytes SecretServiceRecordingKeyStore::loadKey(std::string_view recordingID) {
  std::optional<crypto::SecureBytes> item;
  try {
    item = keychain_->copy(service_, recordingID);
  } catch (const KeychainError& error) {
    keychainFailure(error);
  }
  // A key of another length would make every part of the recording unreadable: refuse it here.
  if (!item || item->size() != crypto::kAesGcmKeySize) missingKey();
  return std::move(*item);
}

void SecretServiceRecordingKeyStore::deleteKey(std::string_view recordingID) {
  try {
    (void)keychain_->deleteItem(service_, recordingID);
  } catch (const KeychainError& error) {
    keychainFailure(error);
  }
}

}  // namespace lw
