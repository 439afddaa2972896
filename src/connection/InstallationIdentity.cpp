#include "connection/InstallationIdentity.h"

#include <optional>
#include <utility>

#include "connection/ConnectionKeychain.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Text.h"
#include "spool/EncryptedSpool.h"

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

bool mayBeReconnected(const RecoveryItem& item) {
  if (!item.recordingID) return false;
  const bool stateFits = item.state == RecoveryState::recoverablePartial || item.state == RecoveryState::protected_;
  const bool reasonFits = item.reason == RecoveryReason::healthy || item.reason == RecoveryReason::staleTransaction ||
                          item.reason == RecoveryReason::stalePrivateSource;
  return stateFits && reasonFits;
}

std::set<std::string> spoolDeviceIDs(EncryptedSpool& spool, const std::string& deploymentID) {
  std::set<std::string> deviceIDs;
  for (const RecoveryItem& item : spool.scanForRecovery()) {
    if (!mayBeReconnected(item)) continue;
    std::optional<SpoolManifest> manifest;
    try {
      manifest = spool.loadManifest(*item.recordingID);
    } catch (const std::exception&) {
      continue;
    }
    if (!manifest->endedAt || manifest->deploymentID != deploymentID ||
        manifest->finalization.state == SpoolFinalizationState::finalized) {
      continue;
    }
    const std::optional<RecordingRetentionSidecar> sidecar = spool.loadRetentionSidecar(*item.recordingID);
    if (!sidecar || sidecar->finalization().state != RecordingRetentionSidecar::Finalization::State::confirmed) {
      deviceIDs.insert(manifest->deviceID);
    }
  }
  return deviceIDs;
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

SpoolReconnectDeviceCandidates::SpoolReconnectDeviceCandidates(BlockingService<EncryptedSpool> spool,
                                                               asio::any_io_executor blocking,
                                                               std::shared_ptr<Keychain> keychain)
    : spool_(std::move(spool)), blocking_(std::move(blocking)), keychain_(std::move(keychain)) {
  if (!keychain_) throw std::invalid_argument("SpoolReconnectDeviceCandidates: no keychain");
}

asio::awaitable<std::set<std::string>> SpoolReconnectDeviceCandidates::reconnectDeviceCandidates(
    DeploymentURL deployment, DeploymentID deploymentID) {
  // Each function is built in a statement of its own: g++ 12 destroys a closure that appears in a
  // full-expression with co_await twice.
  auto readSpool = [id = deploymentID.rawValue](EncryptedSpool& spool) { return spoolDeviceIDs(spool, id); };
  std::set<std::string> recorded = co_await spool_.call(std::move(readSpool));
  auto keepIssuedHere = [keychain = keychain_, recorded = std::move(recorded), address = deployment.value(),
                         id = deploymentID.rawValue] {
    std::set<std::string> candidates;
    for (const std::string& deviceID : recorded) {
      if (recordedDeviceAddress(*keychain, id, deviceID) == address) candidates.insert(deviceID);
    }
    return candidates;
  };
  co_return co_await runBlocking(blocking_, std::move(keepIssuedHere));
}

}  // namespace lw
