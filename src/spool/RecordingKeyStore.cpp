#include "spool/RecordingKeyStore.h"

#include <optional>
#include <utility>

#include "spool/SpoolError.h"

namespace lw {

namespace {

[[noreturn]] void missingKey() { throw SpoolError(SpoolError::Case::missingKey); }

// A keyring that did not answer says nothing about the key: only one that answered tells it is
// gone.
[[noreturn]] void keychainFailure(const KeychainError& error) {
  if (error.code() == KeychainError::Code::unavailable) {
    throw SpoolError(SpoolError::Case::keyUnavailable);
  }
  missingKey();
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
  } catch (const KeychainError&) {
    // An existing item included: a key left by an earlier run is never overwritten.
    missingKey();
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
