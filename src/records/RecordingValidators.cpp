#include "records/RecordingValidators.h"

#include <algorithm>

#include "core/Text.h"

namespace lw::records {

namespace {

constexpr bool isAsciiLetterOrDigit(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9');
}

template <class InClass>
bool containsOutside(std::string_view text, InClass inClass) {
  return std::any_of(text.begin(), text.end(),
                     [&](char c) { return !inClass(static_cast<unsigned char>(c)); });
}

bool hasLengthIn(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

}  // namespace

bool containsNonIdentifierCharacter(std::string_view text) {
  return containsOutside(
      text, [](unsigned char b) { return isAsciiLetterOrDigit(b) || b == '_' || b == '-'; });
}

bool containsNonAccessTokenCharacter(std::string_view text) {
  return containsOutside(text, [](unsigned char b) {
    return isAsciiLetterOrDigit(b) || b == '.' || b == '_' || b == '-';
  });
}

bool containsNonCodecTokenCharacter(std::string_view text) {
  return containsOutside(text, [](unsigned char b) {
    return isAsciiLetterOrDigit(b) || b == '+' || b == '.' || b == '_' || b == '-';
  });
}

bool containsNonBundleIDCharacter(std::string_view text) {
  return containsOutside(
      text, [](unsigned char b) { return isAsciiLetterOrDigit(b) || b == '.' || b == '-'; });
}

bool containsNonPrintableASCIICharacter(std::string_view text) {
  return containsOutside(text, [](unsigned char b) { return b >= 32 && b <= 126; });
}

bool containsNonLowercaseHexCharacter(std::string_view text) {
  return containsOutside(
      text, [](unsigned char b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

bool isBoundedIdentifier(std::string_view text) {
  return hasLengthIn(text, 8, 128) && !containsNonIdentifierCharacter(text);
}

bool isValidIdempotencyKey(std::string_view text) {
  return hasLengthIn(text, 22, 128) && !containsNonIdentifierCharacter(text);
}

bool isValidOperationName(std::string_view text) {
  return hasLengthIn(text, 1, 160) && !containsNonIdentifierCharacter(text);
}

bool isBoundedToken(std::string_view text, std::size_t min, std::size_t max) {
  return hasLengthIn(text, min, max) && !containsNonAccessTokenCharacter(text);
}

bool isValidCodecToken(std::string_view text) {
  return hasLengthIn(text, 1, 32) && !containsNonCodecTokenCharacter(text);
}

bool isLowercaseSHA256Hex(std::string_view text) {
  return text.size() == 64 && !containsNonLowercaseHexCharacter(text);
}

std::optional<WallDate> parseRFC3339UTCTimestamp(std::string_view text) {
  if (!text.ends_with('Z') || !hasLengthIn(text, 20, 64)) {
    return std::nullopt;
  }
  return text::parseRfc3339(text);
}

bool isRFC3339UTCTimestamp(std::string_view text) {
  return parseRFC3339UTCTimestamp(text).has_value();
}

bool allowsAllKeys(const std::set<std::string>& allowed, const std::set<std::string>& present) {
  return std::includes(allowed.begin(), allowed.end(), present.begin(), present.end());
}

}  // namespace lw::records
