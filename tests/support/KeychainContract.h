/*
 * Defines a typed test suite that checks adding, copying, updating, deleting and name checking
 * through the Keychain interface alone. For each test the fixture takes a keychain from the
 * factory and a service name of the test's own, and its helpers turn items and errors into values
 * that can be compared. The tests reach fixture members through this->, because the base class
 * depends on the template parameter.
 */
#pragma once

// The behaviour every Keychain shares. A test folder instantiates it with a factory type whose
// static make() returns a fresh keychain:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, KeychainContract, InMemoryKeychainFactory);

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Keychain.h"

namespace lw::test {

template <typename Factory>
class KeychainContract : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = Factory::make();
    // A service per test keeps tests apart in a keychain that outlives them.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name is that of the test alone, without its suite, so tests added here must differ in
    // name, and the same test run again meets the same service.
    service = std::string("com.lumenwarden.companion.test.") + info->name();
  }

  // Lets tests write plain numbers; each is cut to its low eight bits.
  static std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
  }

  // Copies the item into a vector that can be compared with expected bytes. A missing item stays
  // nullopt and so differs from an item with no bytes.
  static std::optional<std::vector<std::uint8_t>> asVector(
      const std::optional<crypto::SecureBytes>& item) {
    if (!item) return std::nullopt;
    return std::vector<std::uint8_t>(item->span().begin(), item->span().end());
  }

  // Passes only when the call throws a KeychainError with this code. A call that returns is
  // recorded as a failure, and an exception of another type is not caught here.
  static void expectError(KeychainError::Code code, const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "expected KeychainError " << toString(code);
    } catch (const KeychainError& error) {
      EXPECT_EQ(error.code(), code) << toString(error.code());
    }
  }

  std::unique_ptr<Keychain> keychain;
  std::string service;
};

TYPED_TEST_SUITE_P(KeychainContract);

TYPED_TEST_P(KeychainContract, AddedBytesComeBackExactly) {
  // Every byte value, NUL and invalid UTF-8 included: items hold bytes, not text.
  std::vector<std::uint8_t> all(256);
  // Runs downwards, from 255 at index 0 to 0 at index 255, so each byte differs from its index.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  this->keychain->add(this->service, "recording-1", all);
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "recording-1")), all);
}

TYPED_TEST_P(KeychainContract, AddRefusesADuplicateAndKeepsTheFirstItem) {
  this->keychain->add(this->service, "current-device", this->bytes({1, 2, 3}));
  // The second value differs from the first in length and content, so an overwrite would show in
  // the copy below.
  this->expectError(KeychainError::Code::duplicateItem, [&] {
    this->keychain->add(this->service, "current-device", this->bytes({9}));
  });
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "current-device")),
            this->bytes({1, 2, 3}));
}

// Three items share either a service or an account with another, so a keychain that looked at one
// name alone would mix them up.
TYPED_TEST_P(KeychainContract, ItemsAreKeptApartByServiceAndAccount) {
  const std::string other = this->service + ".other";
  this->keychain->add(this->service, "a", this->bytes({1}));
  this->keychain->add(this->service, "b", this->bytes({2}));
  this->keychain->add(other, "a", this->bytes({3}));
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "a")), this->bytes({1}));
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "b")), this->bytes({2}));
  EXPECT_EQ(this->asVector(this->keychain->copy(other, "a")), this->bytes({3}));
  // Service and account both exist, but not as a pair.
  EXPECT_EQ(this->keychain->copy(other, "b"), std::nullopt);
  // Accounts are matched with case: "a" exists, "A" does not.
  EXPECT_EQ(this->keychain->copy(this->service, "A"), std::nullopt);

  // Deleting one item must spare both the one with the same account and the one with the same
  // service.
  EXPECT_TRUE(this->keychain->deleteItem(this->service, "a"));
  EXPECT_EQ(this->asVector(this->keychain->copy(other, "a")), this->bytes({3}));
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "b")), this->bytes({2}));
}

TYPED_TEST_P(KeychainContract, UpdateReplacesAnExistingItemOnly) {
  this->expectError(KeychainError::Code::itemNotFound, [&] {
    this->keychain->update(this->service, "current-device", this->bytes({1}));
  });
  // The refused update must not have created the item.
  EXPECT_EQ(this->keychain->copy(this->service, "current-device"), std::nullopt);

  this->keychain->add(this->service, "current-device", this->bytes({1, 2, 3, 4}));
  // The new value is shorter, two bytes after four, so leftovers of the old one would show.
  this->keychain->update(this->service, "current-device", this->bytes({5, 6}));
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "current-device")),
            this->bytes({5, 6}));
}

TYPED_TEST_P(KeychainContract, DeleteRemovesTheItemAndTellsWhetherThereWasOne) {
  EXPECT_FALSE(this->keychain->deleteItem(this->service, "never-added"));
  this->keychain->add(this->service, "recording-2", this->bytes({7}));
  EXPECT_TRUE(this->keychain->deleteItem(this->service, "recording-2"));
  EXPECT_EQ(this->keychain->copy(this->service, "recording-2"), std::nullopt);
  // A second deletion finds nothing and says so by returning false, without an error.
  EXPECT_FALSE(this->keychain->deleteItem(this->service, "recording-2"));
  // The account can be used again afterwards.
  this->keychain->add(this->service, "recording-2", this->bytes({8}));
  EXPECT_EQ(this->asVector(this->keychain->copy(this->service, "recording-2")), this->bytes({8}));
}

TYPED_TEST_P(KeychainContract, NamesThatAreNotTextAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the second name, 15 characters in all; a plain literal would
  // end at "recording". The bytes of the third are not valid UTF-8.
  const std::string names[] = {""s, "recording\0other"s, "\xff\xfe"s};
  // Each name stands as the service in add and update and as the account in copy and deleteItem,
  // so both positions are checked.
  for (const std::string& name : names) {
    EXPECT_THROW(this->keychain->add(name, "account", this->bytes({1})), std::invalid_argument);
    EXPECT_THROW(this->keychain->copy(this->service, name), std::invalid_argument);
    EXPECT_THROW(this->keychain->update(name, "account", this->bytes({1})), std::invalid_argument);
    EXPECT_THROW(this->keychain->deleteItem(this->service, name), std::invalid_argument);
  }
}

// A new test must be added to this list as well, since only the tests named here are registered
// with the suite.
REGISTER_TYPED_TEST_SUITE_P(KeychainContract, AddedBytesComeBackExactly,
                            AddRefusesADuplicateAndKeepsTheFirstItem,
                            ItemsAreKeptApartByServiceAndAccount, UpdateReplacesAnExistingItemOnly,
                            DeleteRemovesTheItemAndTellsWhetherThereWasOne,
                            NamesThatAreNotTextAreRefused);

}  // namespace lw::test
