#include "spool/RecordingKeyStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "spool/SpoolTestSupport.h"
#include "support/InMemoryKeychain.h"
#include "support/RecordingKeyStoreContract.h"

namespace lw::test {
namespace {

struct InMemoryKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<InMemoryKeychain>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, RecordingKeyStoreContract, InMemoryKeychainFactory);

class FailingRandomness final : public SpoolRandomness {
 public:
  explicit FailingRandomness(std::size_t size) : size_(size) {}
  crypto::SecureBytes randomBytes(std::size_t count) override {
    if (size_ == count) throw SpoolError(SpoolError::Case::invalidNonce);
    return crypto::SecureBytes(size_);
  }

 private:
  std::size_t size_;
};

TEST(RecordingKeyStore, WithoutAWholeRandomKeyNothingIsStored) {
  auto keychain = std::make_shared<InMemoryKeychain>();
  // A failing source, and one that hands out fewer bytes than asked for.
  for (std::size_t size : {32u, 16u}) {
    SecretServiceRecordingKeyStore store(keychain, std::make_shared<FailingRandomness>(size));
    EXPECT_EQ(spoolErrorOf([&] { store.createKey("rec-0001-abcdef"); }), SpoolError::Case::invalidNonce);
    EXPECT_EQ(keychain->copy(std::string(kRecordingKeyService), "rec-0001-abcdef"), std::nullopt);
  }
}

// Only a keychain that answered proves a key gone. One that failed otherwise — locked, unanswered,
// or an error of the service such as a secret that did not load — says nothing about the key: each
// operation is keyUnavailable, never missingKey, and the key is there once the keychain answers.
TEST(RecordingKeyStore, AKeychainThatFailsIsAWaitNeverAMissingKey) {
  for (const KeychainError::Code failure : {KeychainError::Code::unavailable, KeychainError::Code::failure}) {
    SCOPED_TRACE(toString(failure));
    auto keychain = std::make_shared<InMemoryKeychain>();
    SecretServiceRecordingKeyStore store(keychain, std::make_shared<SystemRandomness>());
    const crypto::SecureBytes key = store.createKey("rec-0002-kept");
    keychain->setFailure(failure);
    EXPECT_EQ(spoolErrorOf([&] { store.createKey("rec-0003-new"); }), SpoolError::Case::keyUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { store.loadKey("rec-0002-kept"); }), SpoolError::Case::keyUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { store.deleteKey("rec-0002-kept"); }), SpoolError::Case::keyUnavailable);
    keychain->setFailure(std::nullopt);
    EXPECT_EQ(store.loadKey("rec-0002-kept"), key);
    EXPECT_EQ(spoolErrorOf([&] { store.loadKey("rec-0003-new"); }), SpoolError::Case::missingKey);
  }
}

}  // namespace
}  // namespace lw::test
