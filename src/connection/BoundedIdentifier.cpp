/*
 * Tests the length before the characters, so overlong text is never scanned.
 */
#include "connection/BoundedIdentifier.h"

namespace lw {

bool isBoundedCode(std::string_view text) {
  return !text.empty() && text.size() <= 128 && !records::containsNonIdentifierCharacter(text);
}

}  // namespace lw
