#pragma once

// The behaviour of the recording-key store over any keychain. A test folder instantiates it with
// a factory type whose static make() returns a fresh keychain:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, RecordingKeyStoreContract, InMemoryKeychainFactory);

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Keychain.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolError.h"

namespace lw::test {

template <typename Factory>
class RecordingKeyStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = Factory::make();
    // A service per test keeps tests apart in a keychain that outlives them.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    service = std::string(kRecordingKeyService) + ".test." + info->name();
    store = std::make_unique<SecretServiceRecordingKeyStore>(
        keychain, std::make_shared<SystemRandomness>(), service);
  }

  static void expectSpoolError(SpoolError::Case expected, const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "expected SpoolError " << toString(expected);
    } catch (const SpoolError& error) {
      EXPECT_EQ(error.errorCase(), expected) << toString(error.errorCase());
    }
  }

  std::shared_ptr<Keychain> keychain;
  std::string service;
  std::unique_ptr<SecretServiceRecordingKeyStore> store;
};

TYPED_TEST_SUITE_P(RecordingKeyStoreContract);

TYPED_TEST_P(RecordingKeyStoreContract, ACreatedKeyIsStoredUnderTheRecordingAndLoadsBack) {
  EXPECT_EQ(SecretServiceRecordingKeyStore(this->keychain, nullptr).service(),
            "com.lumenwarden.companion.recording-key.v1");
  const crypto::SecureBytes first = this->store->createKey("rec-0001-abcdef");
  const crypto::SecureBytes second = this->store->createKey("rec-0002-abcdef");
  ASSERT_EQ(first.size(), 32u);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(this->store->loadKey("rec-0001-abcdef") == first);
  EXPECT_TRUE(this->store->loadKey("rec-0002-abcdef") == second);
  const auto item = this->keychain->copy(this->service, "rec-0001-abcdef");
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(*item == first);
}

TYPED_TEST_P(RecordingKeyStoreContract, ASecondCreateFailsAndKeepsTheFirstKey) {
  const crypto::SecureBytes first = this->store->createKey("rec-0001-abcdef");
  this->expectSpoolError(SpoolError::Case::missingKey,
                         [&] { this->store->createKey("rec-0001-abcdef"); });
  EXPECT_TRUE(this->store->loadKey("rec-0001-abcdef") == first);
}

TYPED_TEST_P(RecordingKeyStoreContract, DeleteIsIdempotentAndTheKeyIsGoneAfterwards) {
  this->store->deleteKey("rec-never-created");
  this->store->createKey("rec-0001-abcdef");
  this->store->deleteKey("rec-0001-abcdef");
  this->expectSpoolError(SpoolError::Case::missingKey,
                         [&] { this->store->loadKey("rec-0001-abcdef"); });
  this->store->deleteKey("rec-0001-abcdef");
  // The id can be used again once its key is gone.
  EXPECT_EQ(this->store->createKey("rec-0001-abcdef").size(), 32u);
}

TYPED_TEST_P(RecordingKeyStoreContract, AStoredKeyOfAnotherLengthIsMissing) {
  for (std::size_t length : {16u, 31u, 33u, 64u}) {
    const std::string id = "rec-length-" + std::to_string(length);
    this->keychain->add(this->service, id, std::vector<std::uint8_t>(length, 0x5a));
    this->expectSpoolError(SpoolError::Case::missingKey, [&] { this->store->loadKey(id); });
  }
}

REGISTER_TYPED_TEST_SUITE_P(RecordingKeyStoreContract,
                            ACreatedKeyIsStoredUnderTheRecordingAndLoadsBack,
                            ASecondCreateFailsAndKeepsTheFirstKey,
                            DeleteIsIdempotentAndTheKeyIsGoneAfterwards,
                            AStoredKeyOfAnotherLengthIsMissing);

}  // namespace lw::test
