#include "core/Keychain.h"

#include <stdexcept>
#include <string>

#include "core/Check.h"
#include "core/Utf8.h"

namespace lw {

std::string_view toString(KeychainError::Code code) {
  switch (code) {
    case KeychainError::Code::itemNotFound: return "item_not_found";
    case KeychainError::Code::duplicateItem: return "duplicate_item";
    case KeychainError::Code::unavailable: return "unavailable";
    case KeychainError::Code::failure: return "failure";
  }
  LW_UNREACHABLE("every case is listed");
}

void requireKeychainName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || !isValidUtf8(name)) {
    throw std::invalid_argument("keychain names are non-empty UTF-8 text without NUL");
  }
}

// The message names the case only: item data and account names stay out of error texts.
KeychainError::KeychainError(Code code)
    : std::runtime_error("keychain: " + std::string(toString(code))), code_(code) {}

}  // namespace lw
