// The keychain and the spool's recording keys over the real KeePassXC serving the Secret Service,
// started by the test on a bus and a display of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "PrivateKeePassXC.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "support/KeychainContract.h"
#include "support/RecordingKeyStoreContract.h"

namespace lw::test {
namespace {

using Opened = PrivateKeePassXC::Opened;

// One KeePassXC for the whole run of this executable, started with its database unlocked.
class KeePassXCEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    keepassxc = std::make_unique<PrivateKeePassXC>();
    keepassxc->start(Opened::unlocked);
  }
  void TearDown() override { keepassxc.reset(); }
  std::unique_ptr<PrivateKeePassXC> keepassxc;
};

[[maybe_unused]] auto* const environment =
    static_cast<KeePassXCEnvironment*>(::testing::AddGlobalTestEnvironment(new KeePassXCEnvironment));

// Nothing in these tests waits for a user who does not come: a short limit keeps each call brief.
constexpr std::chrono::seconds kCallLimit{4};

struct KeePassXCKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<SecretServiceKeychain>(kCallLimit); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(KeePassXC, KeychainContract, KeePassXCKeychainFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(KeePassXC, RecordingKeyStoreContract, KeePassXCKeychainFactory);

}  // namespace
}  // namespace lw::test
