/*
 * Stores the address that issued a device id as a keychain item holding the raw URL bytes, and
 * reads it back. Writer and reader build the account name with the same helper, so both reach the
 * same item. Keychain errors leave as client errors.
 */
#include "connection/ConnectionKeychain.h"

#include <cstdint>
#include <span>

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

// Deployment and device ids are bounded identifiers: a space never occurs in either.
std::string deviceAccount(std::string_view deploymentID, std::string_view deviceID) {
  std::string account(deploymentID);
  account += ' ';
  account += deviceID;
  return account;
}

}  // namespace

// Never returns normally. An unavailable keychain keeps its own code whichever step failed; any
// other error takes the code the caller passes.
void throwKeychainError(const KeychainError& error, DesktopCompanionClientError::Code otherwise) {
  if (error.code() == KeychainError::Code::unavailable) throw DesktopCompanionClientError(Code::keychainUnavailable);
  throw DesktopCompanionClientError(otherwise);
}

void recordDeviceAddress(Keychain& keychain, std::string_view deploymentURL, std::string_view deploymentID,
                         std::string_view deviceID) {
  const std::string account = deviceAccount(deploymentID, deviceID);
  try {
    // The first recorded address wins: a later call with a different URL leaves the stored one
    // unchanged.
    if (keychain.copy(kDeviceAddressService, account)) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(deploymentURL.data());
    keychain.add(kDeviceAddressService, account, std::span(bytes, deploymentURL.size()));
  } catch (const KeychainError& error) {
    // Another writer recorded it between the read and the add: theirs stays.
    if (error.code() == KeychainError::Code::duplicateItem) return;
    throwKeychainError(error, Code::keychainWriteFailed);
  }
}

std::optional<std::string> recordedDeviceAddress(Keychain& keychain, std::string_view deploymentID,
                                                 std::string_view deviceID) {
  std::optional<crypto::SecureBytes> item;
  try {
    item = keychain.copy(kDeviceAddressService, deviceAccount(deploymentID, deviceID));
  } catch (const KeychainError& error) {
    throwKeychainError(error, Code::keychainReadFailed);
  }
  // No item is an ordinary answer, kept apart from a failed read, which throws above.
  if (!item) return std::nullopt;
  return std::string(item->span().begin(), item->span().end());
}

}  // namespace lw
