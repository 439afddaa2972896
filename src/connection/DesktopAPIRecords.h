#pragma once

// The records the desktop pairing API exchanges with the deployment.
//
// Answers the server may grow (Discovery, TokenPair, PairingSession) ignore keys they do not
// know; the pairing-session request, which we write ourselves, is decoded strictly. Decoding
// throws json::JsonError for a missing key, a wrong type or a refused value, or the
// DesktopCompanionClientError named at the record; callers decide how a failure is reported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "core/Time.h"

namespace lw {

// Every date of the desktop API: an RFC 3339 UTC timestamp ending in an upper-case "Z", with or
// without fractional seconds. Anything else is json::JsonError (invalidValue) naming `key`.
WallDate decodeRFC3339UTCDate(const json::Value& value, std::string_view key);

// The server's identifier of a deployment, on the wire a bare string.
struct DeploymentID {
  std::string rawValue;

  bool operator==(const DeploymentID&) const = default;

  // invalidDeploymentIdentity unless the text is a bounded identifier.
  static DeploymentID fromJson(const json::Value& value, std::string_view key);
  json::Value toJson() const { return rawValue; }
};

struct Discovery {
  struct Limits {
    std::int64_t maxPartBytes = 0;
    std::int64_t maxRecordingBytes = 0;
    std::int64_t maxRecordingDurationMs = 0;
    std::int64_t maxConcurrentUploads = 0;

    bool operator==(const Limits&) const = default;

    static Limits fromJson(const json::Value& value);
  };

  DeploymentID deploymentID;
  std::int64_t protocolVersion = 0;
  std::int64_t currentProtocol = 0;
  std::int64_t minimumProtocolForNewRecordings = 0;
  std::int64_t minimumProtocolForContinuation = 0;
  bool newRecordingsEnabled = false;
  std::vector<std::string> capabilities;
  Limits limits;
  WallDate serverTime{};

  bool operator==(const Discovery&) const = default;

  // All nine keys and the four limit keys are required; unknown keys are ignored.
  static Discovery fromJson(const json::Value& value);

  // Throws incompatibleDeployment unless this companion can pair with and upload to the
  // deployment: protocol 2 spoken and current, continuation possible at protocol 2, the
  // "pairing" capability, and every limit above zero.
  void checkCompatibility() const;
};

// The answer of the token exchange and of the token refresh.
struct TokenPair {
  std::string accessToken;
  WallDate accessTokenExpiresAt{};
  std::string refreshToken;
  std::string deviceID;
  DeploymentID deploymentID;
  std::vector<std::string> scopes;

  bool operator==(const TokenPair&) const = default;

  // All six keys are required; unknown keys are ignored. The access token goes into request
  // headers and the device id into manifests and receipts, so a token outside the access-token
  // class (1 to 512 bytes) or a device id that is not a bounded identifier is malformedResponse.
  static TokenPair fromJson(const json::Value& value);
};

// The answer to creating a pairing session.
struct PairingSession {
  std::string pairingSessionID;
  std::string authorizationURL;
  WallDate expiresAt{};

  bool operator==(const PairingSession&) const = default;

  // All three keys are required; unknown keys are ignored.
  static PairingSession fromJson(const json::Value& value);
};

// The body of the pairing-session request.
struct PairingSessionRequest {
  std::int64_t protocolVersion = 0;
  std::string appVersion;
  std::string osVersion;
  std::string deviceName;
  std::string pkceChallenge;
  std::string state;
  std::optional<std::string> installationSecret;
  std::optional<std::string> reconnectDeviceID;

  bool operator==(const PairingSessionRequest&) const = default;

  // The six required keys always, an optional one only when present: never a null.
  json::Value toJson() const;
  // Strict: a key outside the eight, an installation secret that is not 43 identifier
  // characters, a reconnect device id that is not a bounded identifier, or a reconnect device id
  // without an installation secret is malformedResponse.
  static PairingSessionRequest fromJson(const json::Value& value);
};

}  // namespace lw
