/*
 * Turns JSON from the pairing API into typed records and the pairing request back into JSON. Each
 * decoder collects its members through an ObjectMapper, settles what happens to unknown keys,
 * converts the values and then applies the rules that types alone cannot express. Shape faults
 * surface as JsonError, while certain broken rules surface as DesktopCompanionClientError, so
 * callers have to expect both. Decoding a Discovery does not judge it: checkCompatibility is a
 * separate call.
 */
#include "connection/DesktopAPIRecords.h"

#include <algorithm>
#include <limits>

#include "connection/BoundedIdentifier.h"
#include "connection/DesktopCompanionClientError.h"
#include "core/Text.h"
#include "records/RecordingValidators.h"

namespace lw {
namespace {

using Error = DesktopCompanionClientError;

constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Access tokens travel in "Authorization" headers: the bounds every user of the session checks.
constexpr std::size_t kMaxAccessTokenBytes = 512;
// base64url of 32 bytes.
constexpr std::size_t kInstallationSecretBytes = 43;

// Accepts the whole 64-bit range, so zero and negative numbers decode; whether a value is usable
// is decided later.
std::int64_t int64Member(json::ObjectMapper& mapper, std::string_view key) {
  return mapper.integer(key, kMinInt64, kMaxInt64);
}

// Keeps the order and any duplicates, and an empty array gives an empty list. One element that is
// not a string fails the whole list, under the list's key.
std::vector<std::string> stringList(const json::ObjectMapper::Member& member) {
  std::vector<std::string> strings;
  for (const json::Value& element : member.array()) {
    strings.push_back(json::asString(element, member.key()));
  }
  return strings;
}

// These records ignore keys they do not know. Every member is taken first, so that an absent one
// is reported before any value is decoded; then each is decoded in its turn.

bool isSchemeByte(char c) {
  // Explicit ranges keep the test independent of the locale, and bytes above 127 match none of
  // them.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// An absolute URL as text: a scheme, ":" and only printable ASCII, so that nothing the server
// sends can smuggle white space or control characters to whoever opens it.
bool isAbsoluteURLText(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Something must stand on both sides of the first colon: ":x" fails with the colon at 0, and
  // "https:" fails because 5 + 1 equals its size of 6. Empty text has no colon and ends here too,
  // which is what makes front() below valid.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const char first = text.front();
  // Digits and "+", "-", "." are allowed within a scheme but not at its start, so "1a:b" is
  // refused here although isSchemeByte accepts each of its scheme bytes.
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  // Stops at the first colon; later ones, such as the one before a port, are not held to the
  // scheme's alphabet.
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeByte)) {
    return false;
  }
  // The space has its own test because it usually counts as a printable character.
  return !records::containsNonPrintableASCIICharacter(text) &&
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

// Two kinds of failure leave here: a value that is not a string is a JsonError naming the key,
// while a string that breaks the identifier rule is invalidDeploymentIdentity.
DeploymentID DeploymentID::fromJson(const json::Value& value, std::string_view key) {
  std::string rawValue = json::asString(value, key);
  if (!isBoundedIdentifier(rawValue)) throw Error(Error::Code::invalidDeploymentIdentity);
  return DeploymentID{std::move(rawValue)};
}

// Unlike the records that use later(), this converts each limit as it takes it, in the order
// written. A wrongly typed "max_part_bytes" is therefore reported before a missing
// "max_recording_bytes".
Discovery::Limits Discovery::Limits::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  Limits limits{
      .maxPartBytes = int64Member(mapper, "max_part_bytes"),
      .maxRecordingBytes = int64Member(mapper, "max_recording_bytes"),
      .maxRecordingDurationMs = int64Member(mapper, "max_recording_duration_ms"),
      .maxConcurrentUploads = int64Member(mapper, "max_concurrent_uploads"),
  };
  mapper.finishAllowingOtherKeys();
  return limits;
}

// Braced initialisers run from top to bottom, so the first bad value in this order decides the
// error. If "server_time" is absent and "deployment_id" is malformed, the absent key is reported,
// since all nine are taken before any is converted.
Discovery Discovery::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  const auto deploymentID = mapper.later("deployment_id");
  const auto protocolVersion = mapper.later("protocol_version");
  const auto currentProtocol = mapper.later("current_protocol");
  const auto forNewRecordings = mapper.later("minimum_protocol_for_new_recordings");
  const auto forContinuation = mapper.later("minimum_protocol_for_continuation");
  const auto newRecordingsEnabled = mapper.later("new_recordings_enabled");
  const auto capabilities = mapper.later("capabilities");
  const auto limits = mapper.later("limits");
  const auto serverTime = mapper.later("server_time");
  mapper.finishAllowingOtherKeys();
  return Discovery{
      .deploymentID = DeploymentID::fromJson(deploymentID.value(), deploymentID.key()),
      .protocolVersion = protocolVersion.integer(kMinInt64, kMaxInt64),
      .currentProtocol = currentProtocol.integer(kMinInt64, kMaxInt64),
      .minimumProtocolForNewRecordings = forNewRecordings.integer(kMinInt64, kMaxInt64),
      .minimumProtocolForContinuation = forContinuation.integer(kMinInt64, kMaxInt64),
      .newRecordingsEnabled = newRecordingsEnabled.boolean(),
      .capabilities = stringList(capabilities),
      .limits = Limits::fromJson(limits.object()),
      .serverTime = decodeRFC3339UTCDate(serverTime.value(), serverTime.key()),
  };
}

// Version 2 for both protocol fields with a continuation minimum of 1 or 2 passes; a minimum of 3
// fails. The new-recordings flag and the minimum for new recordings are not consulted, so a
// deployment that has paused new recordings can still count as compatible.
void Discovery::checkCompatibility() const {
  constexpr std::int64_t kSpokenProtocol = 2;
  const bool pairs = std::find(capabilities.begin(), capabilities.end(), "pairing") !=
                     capabilities.end();
  // Decoding lets zero and negative limits through; this is where they are turned down.
  const bool limitsUsable = limits.maxPartBytes > 0 && limits.maxRecordingBytes > 0 &&
                            limits.maxRecordingDurationMs > 0 && limits.maxConcurrentUploads > 0;
  if (protocolVersion != kSpokenProtocol || currentProtocol != kSpokenProtocol ||
      minimumProtocolForContinuation > kSpokenProtocol || !pairs || !limitsUsable) {
    throw Error(Error::Code::incompatibleDeployment);
  }
}

TokenPair TokenPair::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  const auto accessToken = mapper.later("access_token");
  const auto expiresAt = mapper.later("access_token_expires_at");
  const auto refreshToken = mapper.later("refresh_token");
  const auto deviceID = mapper.later("device_id");
  const auto deploymentID = mapper.later("deployment_id");
  const auto scopes = mapper.later("scopes");
  mapper.finishAllowingOtherKeys();
  TokenPair pair{
      .accessToken = accessToken.string(),
      .accessTokenExpiresAt = decodeRFC3339UTCDate(expiresAt.value(), expiresAt.key()),
      .refreshToken = refreshToken.string(),
      .deviceID = deviceID.string(),
      .deploymentID = DeploymentID::fromJson(deploymentID.value(), deploymentID.key()),
      .scopes = stringList(scopes),
  };
  // Runs once the pair is complete, so a wrong type, date or deployment id is reported first with
  // its own error. A 512-byte access token is still accepted, a 513-byte one is not.
  if (!records::isBoundedToken(pair.accessToken, 1, kMaxAccessTokenBytes) ||
      !isBoundedIdentifier(pair.deviceID)) {
    throw Error(Error::Code::malformedResponse);
  }
  return pair;
}

PairingSession PairingSession::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  const auto pairingSessionID = mapper.later("pairing_session_id");
  const auto authorizationURL = mapper.later("authorization_url");
  const auto expiresAt = mapper.later("expires_at");
  mapper.finishAllowingOtherKeys();
  PairingSession session{
      .pairingSessionID = pairingSessionID.string(),
      .authorizationURL = authorizationURL.string(),
      .expiresAt = decodeRFC3339UTCDate(expiresAt.value(), expiresAt.key()),
  };
  // The address stays text and is not taken apart. A refusal is a JsonError naming the key, like a
  // bad date, and not malformedResponse as in TokenPair.
  if (!isAbsoluteURLText(session.authorizationURL)) {
    throw json::JsonError(json::JsonError::Reason::invalidValue, "authorization_url");
  }
  return session;
}

// Writes the fields as they are, without the checks fromJson makes. The keys must match the ones
// taken there: a key added only here would be refused as unknown when the body is decoded.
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
  // Unknown keys first; then the two optional members and their rules; the other members are
  // read last and must be present.
  json::ObjectMapper mapper(value);
  // Even the required members are taken as optional at first; otherwise a missing one would be
  // reported before finish() had looked for unknown keys.
  const auto protocolVersion = mapper.laterOptional("protocol_version");
  const auto appVersion = mapper.laterOptional("app_version");
  const auto osVersion = mapper.laterOptional("os_version");
  const auto deviceName = mapper.laterOptional("device_name");
  const auto pkceChallenge = mapper.laterOptional("pkce_challenge");
  const auto state = mapper.laterOptional("state");
  const auto installationSecret = mapper.laterOptional("installation_secret");
  const auto reconnectDeviceID = mapper.laterOptional("reconnect_device_id");
  // The callback replaces the mapper's own error, so an unknown key is reported as
  // malformedResponse.
  mapper.finish([] { throw Error(Error::Code::malformedResponse); });
  PairingSessionRequest request;
  request.installationSecret = installationSecret.optionalString();
  request.reconnectDeviceID = reconnectDeviceID.optionalString();
  // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters without padding. The
  // length alone would admit foreign characters, hence the identifier test beside it.
  if (request.installationSecret &&
      (request.installationSecret->size() != kInstallationSecretBytes ||
       !isBoundedIdentifier(*request.installationSecret))) {
    throw Error(Error::Code::malformedResponse);
  }
  // The secret may come without a device id, but not the other way round. The secret has passed
  // its own checks by now, so its presence is all that is asked.
  if (request.reconnectDeviceID &&
      (!isBoundedIdentifier(*request.reconnectDeviceID) || !request.installationSecret)) {
    throw Error(Error::Code::malformedResponse);
  }
  // A required member that is missing surfaces only here, after the optional ones have been
  // judged: a body with a bad secret and no "state" is reported as malformedResponse.
  request.protocolVersion = protocolVersion.integer(kMinInt64, kMaxInt64);
  request.appVersion = appVersion.string();
  request.osVersion = osVersion.string();
  request.deviceName = deviceName.string();
  request.pkceChallenge = pkceChallenge.string();
  request.state = state.string();
  return request;
}

}  // namespace lw
