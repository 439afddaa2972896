/*
 * Runs the shared KeychainContract typed suite against InMemoryKeychain, through a factory whose
 * make() builds a new keychain per call.
 */
#include <memory>

#include "support/InMemoryKeychain.h"
#include "support/KeychainContract.h"

namespace lw::test {
namespace {

struct InMemoryKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<InMemoryKeychain>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, KeychainContract, InMemoryKeychainFactory);

}  // namespace
}  // namespace lw::test
