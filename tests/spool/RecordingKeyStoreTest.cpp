#include "spool/RecordingKeyStore.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace lw::test
