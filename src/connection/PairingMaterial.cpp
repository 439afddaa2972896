/*
 * Draws the random values of a sign-in, derives the challenge from one of them and builds the
 * request that carries it. The request builder takes the state and the challenge but not the
 * verifier, which stays with the caller. Host details are read separately, and gaps in them are
 * filled only when the request is built.
 */
#include "connection/PairingMaterial.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <exception>

#include "connection/DesktopCompanionClientError.h"
#include "core/Crypto.h"
#include "core/Text.h"

namespace lw {
namespace {

constexpr std::size_t kStateBytes = 32;
constexpr std::size_t kVerifierBytes = 48;
constexpr std::int64_t kProtocolVersion = 2;
constexpr const char* kFallbackAppVersion = "0.1.0";
constexpr const char* kFallbackDeviceName = "Linux";

// Whatever std::exception the source throws while filling becomes `unavailable`, so a failed draw
// reaches the caller of generate as one kind of error.
std::string randomBase64Url(RandomSource& random, std::size_t byteCount) {
  crypto::SecureBytes bytes(byteCount);
  try {
    random.fill(bytes.span());
  } catch (const std::exception&) {
    throw DesktopCompanionClientError(DesktopCompanionClientError::Code::unavailable);
  }
  return text::base64UrlEncode(bytes.span());
}

}  // namespace

PairingMaterial PairingMaterial::generate(RandomSource& random) {
  PairingMaterial material;
  material.state = randomBase64Url(random, kStateBytes);
  material.verifier = randomBase64Url(random, kVerifierBytes);
  // Hashes the verifier's 64 encoded characters, not the 48 raw bytes behind them.
  material.challenge = challengeFor(material.verifier);
  return material;
}

std::string PairingMaterial::challengeFor(const std::string& verifier) {
  return text::base64UrlEncode(crypto::sha256(verifier));
}

PairingHostDescription PairingHostDescription::system() {
  PairingHostDescription host;
  utsname names{};
  // On failure osVersion stays empty, and the request sends it that way: only appVersion and
  // deviceName have fallbacks.
  if (uname(&names) == 0) {
    host.osVersion = std::string(names.sysname) + " " + names.release;
  }
  std::array<char, 256> name{};
  // Offering 255 of the 256 zeroed bytes keeps the last one NUL, so a truncated name still ends
  // inside the array.
  if (gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
    host.deviceName = std::string(name.data());
  }
  return host;
}

PairingSessionRequest makePairingSessionRequest(const std::string& state,
                                                const std::string& pkceChallenge,
                                                const std::optional<std::string>& installationSecret,
                                                const std::optional<std::string>& reconnectDeviceID,
                                                const PairingHostDescription& host) {
  return PairingSessionRequest{
      .protocolVersion = kProtocolVersion,
      .appVersion = host.appVersion.value_or(kFallbackAppVersion),
      .osVersion = host.osVersion,
      .deviceName = host.deviceName.value_or(kFallbackDeviceName),
      .pkceChallenge = pkceChallenge,
      .state = state,
      .installationSecret = installationSecret,
      .reconnectDeviceID = reconnectDeviceID,
  };
}

}  // namespace lw
