#pragma once

// What lets a deployment with the capability "stable-device-identity" recognise this
// installation across pairings: a per-deployment installation secret, and the device ids under
// which recordings for that deployment wait in the spool (reconnect candidates).
//
// A deployment's id is only what its discovery document claims, and any address can claim any
// id. So both are bound to the deployment address as well: a secret is made for one (address,
// id) pair and handed only to that address, and a device id is offered only to the address that
// issued it (see recordDeviceAddress). An impostor claiming another deployment's id gets a fresh
// secret of its own and no device ids.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "connection/DesktopAPIRecords.h"
#include "core/Keychain.h"
#include "core/Random.h"
#include "records/DeploymentURL.h"

namespace lw {

inline constexpr std::string_view kInstallationIdentityService = "com.lumenwarden.companion.installation-identity.v1";

class InstallationIdentityStoring {
 public:
  virtual ~InstallationIdentityStoring() = default;
  // The base64url text (43 characters) of the 32-byte secret of this deployment at this address,
  // made on first use and never changed. Throws DesktopCompanionClientError keychain cases
  // (keychainMalformed for a stored value that is not 32 bytes, which stays as it is) or the
  // random source's own error.
  virtual asio::awaitable<std::string> installationSecret(DeploymentURL deployment, DeploymentID deploymentID) = 0;
};

class SecretServiceInstallationIdentityStore final : public InstallationIdentityStoring {
 public:
  // `blocking` runs the keychain calls (the blocking pool; the test's io_context in tests).
  SecretServiceInstallationIdentityStore(asio::any_io_executor blocking, std::shared_ptr<Keychain> keychain,
                                         std::shared_ptr<RandomSource> random,
                                         std::string service = std::string(kInstallationIdentityService));

  asio::awaitable<std::string> installationSecret(DeploymentURL deployment, DeploymentID deploymentID) override;

  // The keychain account of a deployment's secret: its id and its canonical address.
  static std::string account(const DeploymentURL& deployment, const DeploymentID& deploymentID);

 private:
  asio::any_io_executor blocking_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<RandomSource> random_;
  std::string service_;
};

class ReconnectDeviceCandidateProviding {
 public:
  virtual ~ReconnectDeviceCandidateProviding() = default;
  // The device ids under which closed recordings of this deployment, made through this address,
  // wait in the spool without a confirmed finalization.
  virtual asio::awaitable<std::set<std::string>> reconnectDeviceCandidates(DeploymentURL deployment,
                                                                          DeploymentID deploymentID) = 0;
};

}  // namespace lw
