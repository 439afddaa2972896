/*
 * Converts a stored device session to JSON and back. Both directions spell out the same six keys,
 * so a renamed or added key has to change in both. Optional values that are unset are left out
 * when writing, and their absence reads back as unset.
 */
#include "connection/StoredCredential.h"

#include <limits>

namespace lw {

json::Value StoredCredential::toJson() const {
  json::Value json = json::Value::object();
  json["protocolVersion"] = protocolVersion;
  json["deploymentURL"] = deploymentURL;
  json["refreshToken"] = refreshToken;
  json["deviceID"] = deviceID;
  if (deploymentID) json["deploymentID"] = deploymentID->toJson();
  if (pendingRefreshIdempotencyKey) {
    json["pendingRefreshIdempotencyKey"] = *pendingRefreshIdempotencyKey;
  }
  return json;
}

StoredCredential StoredCredential::fromJson(const json::Value& value) {
  // Keys it does not know are ignored. Every member is taken first, so that an absent one is
  // reported before any value is decoded; then each is decoded in its turn.
  json::ObjectMapper mapper(value);
  const auto protocolVersion = mapper.laterOptional("protocolVersion");
  const auto deploymentURL = mapper.later("deploymentURL");
  const auto refreshToken = mapper.later("refreshToken");
  const auto deviceID = mapper.later("deviceID");
  const auto deploymentID = mapper.laterOptional("deploymentID");
  const auto pendingKey = mapper.laterOptional("pendingRefreshIdempotencyKey");
  mapper.finishAllowingOtherKeys();
  // Filled locally and returned only after the last decode, so a value that fails to decode leaves
  // the caller without a half-read credential.
  StoredCredential credential;
  // The limits span the whole 64-bit range, so any version the field can hold is accepted here,
  // and newer ones are not refused. Without the key the result is 1.
  credential.protocolVersion =
      protocolVersion.isPresent()
          ? protocolVersion.integer(std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max())
          : kUnrecordedProtocolVersion;
  credential.deploymentURL = deploymentURL.string();
  credential.refreshToken = refreshToken.string();
  credential.deviceID = deviceID.string();
  if (deploymentID.isPresent()) {
    credential.deploymentID = DeploymentID::fromJson(deploymentID.value(), deploymentID.key());
  }
  credential.pendingRefreshIdempotencyKey = pendingKey.optionalString();
  return credential;
}

}  // namespace lw
