#pragma once

// The device session as the keychain keeps it. Keys are camelCase, unlike the wire's.

#include <cstdint>
#include <optional>
#include <string>

#include "connection/DesktopAPIRecords.h"
#include "core/Json.h"

namespace lw {

struct StoredCredential {
  // A credential written before protocol versions were recorded reads as 1.
  static constexpr std::int64_t kUnrecordedProtocolVersion = 1;

  std::int64_t protocolVersion = kUnrecordedProtocolVersion;
  // The deployment address as text; validated again wherever it is used.
  std::string deploymentURL;
  std::string refreshToken;
  std::string deviceID;
  std::optional<DeploymentID> deploymentID;
  std::optional<std::string> pendingRefreshIdempotencyKey;

  bool operator==(const StoredCredential&) const = default;

  // The four required keys always, an optional one only when present.
  json::Value toJson() const;
  // "deploymentURL", "refreshToken" and "deviceID" are required, the rest optional; a present
  // "deploymentID" must be a bounded identifier (invalidDeploymentIdentity). Unknown keys are
  // ignored.
  static StoredCredential fromJson(const json::Value& value);
};

}  // namespace lw
