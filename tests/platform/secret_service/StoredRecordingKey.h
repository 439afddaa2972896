#pragma once

// A recording's key stored through the spool's recording-key store over the real Secret Service,
// and what each call about it answers, in words a failure message shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/Keychain.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolError.h"

namespace lw::test {

// What a call answered, in words a failure message shows.
using Outcome = std::string;

inline Outcome outcomeOf(const std::function<Outcome()>& call) {
  try {
    return call();
  } catch (const KeychainError& error) {
    return std::string(toString(error.code()));
  } catch (const SpoolError& error) {
    return std::string(toString(error.errorCase()));
  }
}

// The recording-key store and the keychain under it, as the app has them, with one key stored.
class StoredKey {
 public:
  explicit StoredKey(std::chrono::milliseconds limit) : limit_(limit) {
    launch();
    key_ = keys_->createKey(recording_);
  }

  // The app quits, and is launched again with a keychain of its own.
  void quit() {
    keys_.reset();
    keychain_.reset();
  }
  void launch() {
    keychain_ = std::make_shared<SecretServiceKeychain>(limit_);
    keys_ = std::make_unique<SecretServiceRecordingKeyStore>(keychain_, std::make_shared<SystemRandomness>());
  }

  SecretServiceKeychain& keychain() { return *keychain_; }

  Outcome copy() {
    return outcomeOf([&]() -> Outcome {
      const auto item = keychain_->copy(kRecordingKeyService, recording_);
      return item ? sameAsTheKey(*item) : "no item";
    });
  }
  Outcome remove() {
    return outcomeOf([&]() -> Outcome {
      return keychain_->deleteItem(kRecordingKeyService, recording_) ? "deleted" : "no item";
    });
  }
  Outcome load() {
    return outcomeOf([&]() -> Outcome { return sameAsTheKey(keys_->loadKey(recording_)); });
  }

 private:
  Outcome sameAsTheKey(const crypto::SecureBytes& bytes) const {
    return std::equal(bytes.span().begin(), bytes.span().end(), key_.span().begin(), key_.span().end())
               ? "the key"
               : "other bytes";
  }

  const std::chrono::milliseconds limit_;
  // One recording per test and round: the database outlives them when they run in one process.
  const std::string recording_ = [] {
    static int made = 0;
    return "rec-keepassxc-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(++made);
  }();
  std::shared_ptr<SecretServiceKeychain> keychain_;
  std::unique_ptr<SecretServiceRecordingKeyStore> keys_;
  crypto::SecureBytes key_;
};

}  // namespace lw::test
