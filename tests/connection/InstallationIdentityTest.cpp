// The installation secret per deployment and address, handed only to the address it belongs to.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/InstallationIdentity.h"
#include "core/Text.h"
#include "support/SeededRandomSource.h"

namespace lw::test {
namespace {

// These cases check how the store creates, reads back and guards the installation secret in a
// scripted keychain. The store reads the item first, draws and adds a new secret if none is there,
// and reads again if the add reports a duplicate. The tests look at the keychain directly as well
// as at the result, because a fault must never lead to a second secret replacing or hiding the
// first.
const DeploymentURL kAddress = DeploymentURL::validate("https://lumen.example.com/");
// Differs from the real address only in its last label and is used with the same deployment id, so
// only the address can keep the two secrets apart.
const DeploymentURL kImpostor = DeploymentURL::validate("https://lumen.example.net/");
const DeploymentID kDeployment{"deployment_0001"};

// Stands for a system that can't supply random bytes.
class FailingRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override { throw std::runtime_error("no entropy"); }
};

class InstallationSecretTest : public ::testing::Test {
 protected:
  std::string secret(const DeploymentURL& address = kAddress, const DeploymentID& id = kDeployment) {
    return runToEnd(context, store.installationSecret(address, id));
  }
  std::string outcome(const DeploymentURL& address = kAddress) {
    return outcomeOf(context, store.installationSecret(address, kDeployment));
  }
  // Asks the store for the account name, so the tests find the item where the store puts it.
  static std::string account(const DeploymentURL& address = kAddress) {
    return SecretServiceInstallationIdentityStore::account(address, kDeployment);
  }

  asio::io_context context;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  SecretServiceInstallationIdentityStore store{context.get_executor(), keychain,
                                               std::make_shared<SeededRandomSource>(11)};
};

TEST_F(InstallationSecretTest, IsMadeOnceAndHandedOutUnchangedToItsAddressOnly) {
  const std::string first = secret();
  // 32 random bytes encode to 43 characters without padding.
  EXPECT_EQ(first.size(), 43U);
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(secret(), first);
  EXPECT_EQ(keychain->writes, 1) << "one item, written once";
  // The keychain holds the raw bytes; the text form is made only when the secret is handed out.
  const auto stored = keychain->items.copy(kInstallationIdentityService, account());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(text::base64UrlEncode(stored->span()), first);

  // Another deployment, and an address that claims this deployment's id, each get their own.
  const std::string other = secret(kAddress, DeploymentID{"deployment_0002"});
  const std::string impostor = secret(kImpostor);
  EXPECT_NE(other, first);
  EXPECT_NE(impostor, first);
  EXPECT_NE(impostor, other);
  EXPECT_EQ(secret(), first);
}

TEST_F(InstallationSecretTest, AStoredValueOfAnotherLengthIsMalformedAndStaysAsItIs) {
  // The valid length is 32, so 31 and 33 sit on either side of it. An empty value counts as
  // malformed too, not as a missing item.
  for (const std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(length);
    keychain->put(kInstallationIdentityService, account(), std::string(length, 'x'));
    EXPECT_EQ(outcome(), "keychain_malformed");
    // The second call shows that the first did not repair or replace the item.
    EXPECT_EQ(outcome(), "keychain_malformed");
    EXPECT_EQ(keychain->text(kInstallationIdentityService, account()), std::string(length, 'x'));
  }
}

TEST_F(InstallationSecretTest, ALostRaceReturnsTheWinnersSecret) {
  // The other caller's item appears between our read and our add.
  keychain->put(kInstallationIdentityService, account(), std::string(32, 'w'));
  // The first read reports nothing although the item exists. The add then meets a duplicate, and
  // the second read finds the 32 bytes of 'w'.
  keychain->answerNextCopy(kInstallationIdentityService, std::nullopt);
  EXPECT_EQ(secret(), text::base64UrlEncode(crypto::SecureBytes(std::vector<std::uint8_t>(32, 'w')).span()));

  // An add that reports a duplicate with nothing to read afterwards is malformed.
  (void)keychain->items.deleteItem(kInstallationIdentityService, account());
  keychain->failNext(KeychainOperation::add, kInstallationIdentityService, KeychainError::Code::duplicateItem);
  EXPECT_EQ(outcome(), "keychain_malformed");
}

TEST_F(InstallationSecretTest, KeychainAndRandomFaultsAreReportedAndNothingIsMadeUp) {
  struct Case {
    KeychainOperation operation;
    KeychainError::Code fault;
    const char* outcome;
  };
  // "Unavailable" is reported alike for both operations, while a plain failure tells whether
  // reading or writing went wrong.
  const std::vector<Case> cases = {
      {KeychainOperation::copy, KeychainError::Code::unavailable, "keychain_unavailable"},
      {KeychainOperation::copy, KeychainError::Code::failure, "keychain_read_failed"},
      {KeychainOperation::add, KeychainError::Code::unavailable, "keychain_unavailable"},
      {KeychainOperation::add, KeychainError::Code::failure, "keychain_write_failed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.outcome);
    keychain->failNext(test.operation, kInstallationIdentityService, test.fault);
    EXPECT_EQ(outcome(), test.outcome);
    // Matters most for the failed reads: taking one for a missing item would have added a new
    // secret here.
    EXPECT_EQ(keychain->items.copy(kInstallationIdentityService, account()), std::nullopt);
  }

  SecretServiceInstallationIdentityStore noEntropy{context.get_executor(), keychain,
                                                   std::make_shared<FailingRandomSource>()};
  EXPECT_EQ(outcomeOf(context, noEntropy.installationSecret(kAddress, kDeployment)), "other");
  // The random source throws before the add, so no half-made secret is stored.
  EXPECT_EQ(keychain->items.copy(kInstallationIdentityService, account()), std::nullopt);
}

}  // namespace
}  // namespace lw::test
