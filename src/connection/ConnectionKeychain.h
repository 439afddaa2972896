#pragma once

// What the desktop connection's keychain items share: how keychain faults become
// DesktopCompanionClientError cases, and the record of which deployment address issued a
// device id. These run on the blocking pool: every call may block.

#include <optional>
#include <string>
#include <string_view>

#include "connection/DesktopCompanionClientError.h"
#include "core/Keychain.h"

namespace lw {

// No keychain answering (no Secret Service, a locked keyring) is keychainUnavailable; any
// other fault is `otherwise`. Never "no item": a missing keychain is not an empty one.
[[noreturn]] void throwKeychainError(const KeychainError& error, DesktopCompanionClientError::Code otherwise);

// Device ids are issued by the deployment at one address; the id a deployment claims in its
// discovery document proves nothing by itself. Every credential written records the address its
// device id came from, so that the device id is later offered for reconnection to that address
// only. One item per (deployment id, device id); the first address recorded stays.
inline constexpr std::string_view kDeviceAddressService = "com.lumenwarden.companion.device-address.v1";

// Records the address unless one is recorded already. Throws keychainUnavailable or
// keychainWriteFailed.
void recordDeviceAddress(Keychain& keychain, std::string_view deploymentURL, std::string_view deploymentID,
                         std::string_view deviceID);
// The recorded address, none when there is none. Throws keychainUnavailable or keychainReadFailed.
std::optional<std::string> recordedDeviceAddress(Keychain& keychain, std::string_view deploymentID,
                                                 std::string_view deviceID);

}  // namespace lw
