#pragma once

// Recording keys: one 32-byte AES key per recording, made when the recording is created, kept only
// in the keychain (one item per recording, the client recording id as account) and never written
// into the spool folder. Part keys are derived from it.

#include <memory>
#include <string>
#include <string_view>

#include "core/Crypto.h"
#include "core/Keychain.h"
#include "spool/SpoolProviders.h"

namespace lw {

inline constexpr std::string_view kRecordingKeyService = "com.lumenwarden.companion.recording-key.v1";

// Only a keychain that answered proves a key gone (no such item, or a key of another length):
// missingKey. Any failure of the keychain (locked, its prompt unanswered or dismissed, no provider,
// an error of the service) is keyUnavailable, which is waited out, never taken for a key that is
// gone. Creation refuses either way; an existing item is never overwritten (missingKey).
class RecordingKeyStore {
 public:
  virtual ~RecordingKeyStore() = default;
  // A fresh random key, stored. An existing item is never overwritten: missingKey; a keyring that
  // did not take it: keyUnavailable.
  virtual crypto::SecureBytes createKey(std::string_view recordingID) = 0;
  // The stored key; missingKey when there is none or it is not 32 bytes, keyUnavailable when the
  // keyring did not answer.
  virtual crypto::SecureBytes loadKey(std::string_view recordingID) = 0;
  // Removes the key; a key that is not there counts as removed.
  virtual void deleteKey(std::string_view recordingID) = 0;
  // Whether a key asked for now would wait for the user (the keyring's unlock prompt is up, or was
  // declined), rather than for the keyring's own work.
  virtual bool waitsForUser() const { return false; }
};

// The production store over the keychain: the Secret Service's login keyring, which is locked
// with the session and never synchronised anywhere.
class SecretServiceRecordingKeyStore final : public RecordingKeyStore {
 public:
  SecretServiceRecordingKeyStore(std::shared_ptr<Keychain> keychain,
                                 std::shared_ptr<SpoolRandomness> random,
                                 std::string service = std::string(kRecordingKeyService));

  const std::string& service() const { return service_; }

  crypto::SecureBytes createKey(std::string_view recordingID) override;
  crypto::SecureBytes loadKey(std::string_view recordingID) override;
  void deleteKey(std::string_view recordingID) override;
  bool waitsForUser() const override { return keychain_->waitsForUser(); }

 private:
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<SpoolRandomness> random_;
  std::string service_;
};

}  // namespace lw
