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
  const json::ObjectReader reader(value);
  reader.requirePresent({"deploymentURL", "refreshToken", "deviceID"});
  StoredCredential credential;
  credential.protocolVersion = reader
                                   .optionalInteger("protocolVersion",
                                                    std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max())
                                   .value_or(kUnrecordedProtocolVersion);
  credential.deploymentURL = reader.string("deploymentURL");
  credential.refreshToken = reader.string("refreshToken");
  credential.deviceID = reader.string("deviceID");
  if (reader.has("deploymentID") && !reader.isNull("deploymentID")) {
    credential.deploymentID = DeploymentID::fromJson(reader.value("deploymentID"), "deploymentID");
  }
  credential.pendingRefreshIdempotencyKey = reader.optionalString("pendingRefreshIdempotencyKey");
  return credential;
}

}  // namespace lw
