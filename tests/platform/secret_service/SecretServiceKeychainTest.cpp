#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrivateSecretService.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "support/KeychainContract.h"
#include "support/RecordingKeyStoreContract.h"

namespace lw::test {
namespace {

// One private Secret Service for the whole run of this executable.
class SecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { service = std::make_unique<PrivateSecretService>(); }
  void TearDown() override { service.reset(); }
  std::unique_ptr<PrivateSecretService> service;
};

auto* const environment = static_cast<SecretServiceEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment));

struct SecretServiceKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<SecretServiceKeychain>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, KeychainContract, SecretServiceKeychainFactory);
// The recording keys of the spool, over the real store.
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, RecordingKeyStoreContract, SecretServiceKeychainFactory);

KeychainError::Code errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeychainError& error) {
    return error.code();
  }
  ADD_FAILURE() << "expected a KeychainError";
  return KeychainError::Code::failure;
}

std::vector<std::uint8_t> asVector(const std::optional<crypto::SecureBytes>& item) {
  if (!item) return {};
  return {item->span().begin(), item->span().end()};
}

void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

const std::string kService = "com.lumenwarden.companion.recording-key.v1";
const std::vector<std::uint8_t> kKey(32, 0xa5);

TEST(SecretServiceKeychainTest, ItemsLiveInTheLoginKeyringAndSurviveADaemonRestart) {
  SecretServiceKeychain keychain;
  keychain.add(kService, "recording-restart", kKey);
  environment->service->stopKeyring();
  environment->service->startKeyring();
  // The same keychain object goes on over a fresh connection.
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-restart")), kKey);
}

TEST(SecretServiceKeychainTest, AnUnreachableOrLockedKeyringIsUnavailableNeverEmpty) {
  using Code = KeychainError::Code;
  SecretServiceKeychain keychain;
  keychain.add(kService, "recording-kept", kKey);
  // Nobody may conclude from these that the key is gone.
  auto expectAllUnavailable = [&] {
    EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-kept"); }), Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.update(kService, "recording-kept", kKey); }),
              Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.deleteItem(kService, "recording-kept"); }), Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.add(kService, "recording-new", kKey); }), Code::unavailable);
  };

  environment->service->stopKeyring();
  expectAllUnavailable();
  environment->service->startKeyring();

  // Unlocking needs a prompt, and this session has nobody to answer it.
  lockDefaultCollection();
  expectAllUnavailable();

  environment->service->stopKeyring();
  environment->service->startKeyring();  // unlocked again
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-kept")), kKey);
  EXPECT_EQ(keychain.copy(kService, "recording-new"), std::nullopt);
}

}  // namespace
}  // namespace lw::test
