#include "connection/InstallationIdentity.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "connection/ConnectionKeychain.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Text.h"
#include "core/async/BlockingService.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

constexpr std::size_t kSecretSize = 32;

std::optional<crypto::SecureBytes> readSecret(Keychain& keychain, std::string_view service, std::string_view account) {
  try {
    return keychain.copy(service, account);
  } catch (const KeychainError& error) {
    throwKeychainError(error, Code::keychainReadFailed);
  }
}

// False when an item with this service and account exists already.
bool addSecret(Keychain& keychain, std::string_view service, std::string_view account,
               const crypto::SecureBytes& secret) {
  try {
    keychain.add(service, account, secret.span());
    return true;
  } catch (const KeychainError& error) {
    if (error.code() == KeychainError::Code::duplicateItem) return false;
    throwKeychainError(error, Code::keychainWriteFailed);
  }
}

std::string encodedSecret(const crypto::SecureBytes& secret) {
  // A stored value of another length is left alone: it fails every call until removed by hand.
  if (secret.size() != kSecretSize) throw DesktopCompanionClientError(Code::keychainMalformed);
  return text::base64UrlEncode(secret.span());
}

std::string installationSecretFor(Keychain& keychain, RandomSource& random, const std::string& service,
                                  const std::string& account) {
  if (std::optional<crypto::SecureBytes> stored = readSecret(keychain, service, account)) return encodedSecret(*stored);
  crypto::SecureBytes fresh(kSecretSize);
  random.fill(fresh.span());
  if (addSecret(keychain, service, account, fresh)) return encodedSecret(fresh);
  // Another caller created it first: its secret wins, so that both hand out the same one.
  std::optional<crypto::SecureBytes> theirs = readSecret(keychain, service, account);
  if (!theirs) throw DesktopCompanionClientError(Code::keychainMalformed);
  return encodedSecret(*theirs);
}

}  // namespace

SecretServiceInstallationIdentityStore::SecretServiceInstallationIdentityStore(asio::any_io_executor blocking,
                                                                               std::shared_ptr<Keychain> keychain,
                                                                               std::shared_ptr<RandomSource> random,
                                                                               std::string service)
    : blocking_(std::move(blocking)),
      keychain_(std::move(keychain)),
      random_(std::move(random)),
      service_(std::move(service)) {
  if (!keychain_ || !random_)
    throw std::invalid_argument("SecretServiceInstallationIdentityStore: no keychain or random source");
}

std::string SecretServiceInstallationIdentityStore::account(const DeploymentURL& deployment,
                                                            const DeploymentID& deploymentID) {
  // A bounded identifier holds no space, and a canonical address none either.
  return deploymentID.rawValue + ' ' + deployment.value();
}

asio::awaitable<std::string> SecretServiceInstallationIdentityStore::installationSecret(DeploymentURL deployment,
                                                                                        DeploymentID deploymentID) {
  return runBlocking(blocking_, [keychain = keychain_, random = random_, service = service_,
                                 account = account(deployment, deploymentID)] {
    return installationSecretFor(*keychain, *random, service, account);
  });
}

}  // namespace lw
