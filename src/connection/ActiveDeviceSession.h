#pragma once

// The device session handed to everything that talks to the deployment for the paired device.

#include <cstdint>
#include <string>

#include "connection/DesktopAPIRecords.h"
#include "core/Time.h"
#include "records/DeploymentURL.h"

namespace lw {

struct ActiveDeviceSession {
  // The only protocol version a session may be used with.
  static constexpr std::int64_t kUsableProtocolVersion = 2;

  std::string accessToken;
  WallDate accessTokenExpiresAt;
  DeploymentURL deployment;
  std::string deviceID;
  DeploymentID deploymentID;
  std::int64_t protocolVersion = kUsableProtocolVersion;

  bool operator==(const ActiveDeviceSession&) const = default;

  // The same device of the same deployment under the same protocol. The access token and its
  // expiry change with every refresh and are no part of who the session is.
  bool hasSameIdentity(const ActiveDeviceSession& other) const {
    return deployment == other.deployment && deviceID == other.deviceID &&
           deploymentID == other.deploymentID && protocolVersion == other.protocolVersion;
  }
};

}  // namespace lw
