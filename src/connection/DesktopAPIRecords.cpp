#include "connection/DesktopAPIRecords.h"

#include <algorithm>
#include <limits>

#include "connection/BoundedIdentifier.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Text.h"
#include "upload_api/RecordingValidators.h"

namespace lw {
namespace {

using Error = DesktopCompanionClientError;

constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Access tokens travel in "Authorization" headers: the bounds every user of the session checks.
constexpr std::size_t kMaxAccessTokenBytes = 512;
// base64url of 32 bytes.
constexpr std::size_t kInstallationSecretBytes = 43;

std::int64_t int64Member(const json::ObjectReader& reader, std::string_view key) {
  return reader.integer(key, kMinInt64, kMaxInt64);
}

std::vector<std::string> stringList(const json::ObjectReader& reader, std::string_view key) {
  std::vector<std::string> strings;
  for (const json::Value& element : reader.array(key)) {
    strings.push_back(json::asString(element, key));
  }
  return strings;
}

bool isSchemeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// An absolute URL as text: a scheme, ":" and only printable ASCII, so that nothing the server
// sends can smuggle white space or control characters to whoever opens it.
bool isAbsoluteURLText(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const char first = text.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeByte)) {
    return false;
  }
  return !upload_api::containsNonPrintableASCIICharacter(text) &&
         text.find(' ') == std::string_view::npos;
}

}  // namespace

WallDate decodeRFC3339UTCDate(const json::Value& value, std::string_view key) {
  const std::string text = json::asString(value, key);
  // parseRfc3339 already insists on the upper-case "Z": no offset form is a UTC timestamp here.
  const std::optional<WallDate> date = text::parseRfc3339(text);
  if (!date) throw json::JsonError(json::JsonError::Reason::invalidValue, std::string(key));
  return *date;
}

DeploymentID DeploymentID::fromJson(const json::Value& value, std::string_view key) {
  std::string rawValue = json::asString(value, key);
  if (!isBoundedIdentifier(rawValue)) throw Error(Error::Code::invalidDeploymentIdentity);
  return DeploymentID{std::move(rawValue)};
}

Discovery::Limits Discovery::Limits::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  reader.requirePresent({"max_part_bytes", "max_recording_bytes", "max_recording_duration_ms",
                         "max_concurrent_uploads"});
  return Limits{
      .maxPartBytes = int64Member(reader, "max_part_bytes"),
      .maxRecordingBytes = int64Member(reader, "max_recording_bytes"),
      .maxRecordingDurationMs = int64Member(reader, "max_recording_duration_ms"),
      .maxConcurrentUploads = int64Member(reader, "max_concurrent_uploads"),
  };
}

Discovery Discovery::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  reader.requirePresent({"deployment_id", "protocol_version", "current_protocol",
                         "minimum_protocol_for_new_recordings", "minimum_protocol_for_continuation",
                         "new_recordings_enabled", "capabilities", "limits", "server_time"});
  return Discovery{
      .deploymentID = DeploymentID::fromJson(reader.value("deployment_id"), "deployment_id"),
      .protocolVersion = int64Member(reader, "protocol_version"),
      .currentProtocol = int64Member(reader, "current_protocol"),
      .minimumProtocolForNewRecordings = int64Member(reader, "minimum_protocol_for_new_recordings"),
      .minimumProtocolForContinuation = int64Member(reader, "minimum_protocol_for_continuation"),
      .newRecordingsEnabled = reader.boolean("new_recordings_enabled"),
      .capabilities = stringList(reader, "capabilities"),
      .limits = Limits::fromJson(reader.object("limits")),
      .serverTime = decodeRFC3339UTCDate(reader.value("server_time"), "server_time"),
  };
}

void Discovery::checkCompatibility() const {
  constexpr std::int64_t kSpokenProtocol = 2;
  const bool pairs = std::find(capabilities.begin(), capabilities.end(), "pairing") !=
                     capabilities.end();
  const bool limitsUsable = limits.maxPartBytes > 0 && limits.maxRecordingBytes > 0 &&
                            limits.maxRecordingDurationMs > 0 && limits.maxConcurrentUploads > 0;
  if (protocolVersion != kSpokenProtocol || currentProtocol != kSpokenProtocol ||
      minimumProtocolForContinuation > kSpokenProtocol || !pairs || !limitsUsable) {
    throw Error(Error::Code::incompatibleDeployment);
  }
}

TokenPair TokenPair::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  reader.requirePresent({"access_token", "access_token_expires_at", "refresh_token", "device_id",
                         "deployment_id", "scopes"});
  TokenPair pair{
      .accessToken = reader.string("access_token"),
      .accessTokenExpiresAt =
          decodeRFC3339UTCDate(reader.value("access_token_expires_at"), "access_token_expires_at"),
      .refreshToken = reader.string("refresh_token"),
      .deviceID = reader.string("device_id"),
      .deploymentID = DeploymentID::fromJson(reader.value("deployment_id"), "deployment_id"),
      .scopes = stringList(reader, "scopes"),
  };
  if (!upload_api::isBoundedToken(pair.accessToken, 1, kMaxAccessTokenBytes) ||
      !isBoundedIdentifier(pair.deviceID)) {
    throw Error(Error::Code::malformedResponse);
  }
  return pair;
}

PairingSession PairingSession::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  reader.requirePresent({"pairing_session_id", "authorization_url", "expires_at"});
  PairingSession session{
      .pairingSessionID = reader.string("pairing_session_id"),
      .authorizationURL = reader.string("authorization_url"),
      .expiresAt = decodeRFC3339UTCDate(reader.value("expires_at"), "expires_at"),
  };
  if (!isAbsoluteURLText(session.authorizationURL)) {
    throw json::JsonError(json::JsonError::Reason::invalidValue, "authorization_url");
  }
  return session;
}

json::Value PairingSessionRequest::toJson() const {
  json::Value json = json::Value::object();
  json["protocol_version"] = protocolVersion;
  json["app_version"] = appVersion;
  json["os_version"] = osVersion;
  json["device_name"] = deviceName;
  json["pkce_challenge"] = pkceChallenge;
  json["state"] = state;
  if (installationSecret) json["installation_secret"] = *installationSecret;
  if (reconnectDeviceID) json["reconnect_device_id"] = *reconnectDeviceID;
  return json;
}

PairingSessionRequest PairingSessionRequest::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  try {
    reader.requireKeys({}, {"protocol_version", "app_version", "os_version", "device_name",
                            "pkce_challenge", "state", "installation_secret",
                            "reconnect_device_id"});
  } catch (const json::JsonError&) {
    throw Error(Error::Code::malformedResponse);
  }
  PairingSessionRequest request;
  request.installationSecret = reader.optionalString("installation_secret");
  request.reconnectDeviceID = reader.optionalString("reconnect_device_id");
  if (request.installationSecret &&
      (request.installationSecret->size() != kInstallationSecretBytes ||
       !isBoundedIdentifier(*request.installationSecret))) {
    throw Error(Error::Code::malformedResponse);
  }
  if (request.reconnectDeviceID &&
      (!isBoundedIdentifier(*request.reconnectDeviceID) || !request.installationSecret)) {
    throw Error(Error::Code::malformedResponse);
  }
  request.protocolVersion = int64Member(reader, "protocol_version");
  request.appVersion = reader.string("app_version");
  request.osVersion = reader.string("os_version");
  request.deviceName = reader.string("device_name");
  request.pkceChallenge = reader.string("pkce_challenge");
  request.state = reader.string("state");
  return request;
}

}  // namespace lw
