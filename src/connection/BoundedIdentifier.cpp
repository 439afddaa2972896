#include "connection/BoundedIdentifier.h"

#include <algorithm>
#include <cstddef>

namespace lw {
namespace {

// Byte tests rather than <cctype>, whose answers depend on the locale.
bool isIdentifierByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

bool isIdentifierOfLength(std::string_view text, std::size_t minimum, std::size_t maximum) {
  return text.size() >= minimum && text.size() <= maximum &&
         std::all_of(text.begin(), text.end(), isIdentifierByte);
}

}  // namespace

bool isBoundedIdentifier(std::string_view text) { return isIdentifierOfLength(text, 8, 128); }

bool isBoundedCode(std::string_view text) { return isIdentifierOfLength(text, 1, 128); }

}  // namespace lw
