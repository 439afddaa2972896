#pragma once

// The reconnect candidates of a deployment as the spool holds them: the device ids under which
// its closed recordings wait without a confirmed finalization, kept to those that the keychain
// records as issued by the address asking (see recordDeviceAddress).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>

#include "connection/DesktopAPIRecords.h"
#include "connection/InstallationIdentity.h"
#include "core/Keychain.h"
#include "core/async/BlockingService.h"
#include "records/DeploymentURL.h"

namespace lw {

class EncryptedSpool;

class SpoolReconnectDeviceCandidates final : public ReconnectDeviceCandidateProviding {
 public:
  // The spool and the keychain are reached on the blocking pool (`blocking`).
  SpoolReconnectDeviceCandidates(BlockingService<EncryptedSpool> spool, asio::any_io_executor blocking,
                                 std::shared_ptr<Keychain> keychain);

  // A failing scan or sidecar read ends the call with the spool's error (no partial answer); an
  // unreadable manifest only drops its recording. Keychain faults are keychain cases.
  asio::awaitable<std::set<std::string>> reconnectDeviceCandidates(DeploymentURL deployment,
                                                                  DeploymentID deploymentID) override;

 private:
  BlockingService<EncryptedSpool> spool_;
  asio::any_io_executor blocking_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace lw
