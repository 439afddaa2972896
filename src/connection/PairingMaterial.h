#pragma once

// The one-time values of a PKCE sign-in (RFC 7636, S256) and the pairing-session request that
// carries the challenge to the server. Nothing here is stored or logged: the pairing operation
// holds the material for as long as it runs.

#include <optional>
#include <string>

#include "connection/DesktopAPIRecords.h"
#include "core/Random.h"

namespace lw {

struct PairingMaterial {
  std::string state;      // base64url of 32 random bytes: 43 characters
  std::string verifier;   // base64url of 48 random bytes: 64 characters
  std::string challenge;  // base64url of SHA-256 over the verifier: 43 characters

  bool operator==(const PairingMaterial&) const = default;

  // Draws the state, then the verifier. A source that cannot deliver is `unavailable`, and no
  // partial material is returned. A fresh material's state also serves as an idempotency key.
  static PairingMaterial generate(RandomSource& random);

  // The S256 code challenge of a verifier.
  static std::string challengeFor(const std::string& verifier);
};

// What the pairing-session request tells the server about this computer.
struct PairingHostDescription {
  std::optional<std::string> appVersion;
  std::string osVersion;
  std::optional<std::string> deviceName;

  // The kernel's name and release, and the host name.
  static PairingHostDescription system();
};

// Protocol 2, the host's description with its fallbacks ("0.1.0", "Linux"), and the optional
// installation secret and reconnect device id only when given.
PairingSessionRequest makePairingSessionRequest(const std::string& state,
                                                const std::string& pkceChallenge,
                                                const std::optional<std::string>& installationSecret,
                                                const std::optional<std::string>& reconnectDeviceID,
                                                const PairingHostDescription& host);

}  // namespace lw
