#pragma once

// The small set of pure rules every recording record is checked with. Lengths count UTF-8 bytes
// and character classes are tested byte by byte, so any non-ASCII character fails every class.
// None of these throws.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/Time.h"

namespace lw::records {

// Wire integers lie below 2^53.
inline constexpr std::int64_t kMaxWireInteger = (std::int64_t{1} << 53) - 1;

// 0 … 2^53 − 1: counts, sequences, offsets.
constexpr bool isWireCount(std::int64_t value) { return value >= 0 && value <= kMaxWireInteger; }
constexpr bool isWireCount(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(kMaxWireInteger);
}

// Class tests: true when some byte lies outside the class; false for the empty string.
bool containsNonIdentifierCharacter(std::string_view text);      // A-Z a-z 0-9 _ -
bool containsNonAccessTokenCharacter(std::string_view text);     // A-Z a-z 0-9 . _ -
bool containsNonCodecTokenCharacter(std::string_view text);      // A-Z a-z 0-9 + . _ -
bool containsNonBundleIDCharacter(std::string_view text);        // A-Z a-z 0-9 . -
bool containsNonPrintableASCIICharacter(std::string_view text);  // outside 32…126
bool containsNonLowercaseHexCharacter(std::string_view text);    // outside 0-9 a-f

// Length bounds first, then the class test.
bool isBoundedIdentifier(std::string_view text);    // 8…128, identifier class
bool isValidIdempotencyKey(std::string_view text);  // 22…128, identifier class
bool isValidOperationName(std::string_view text);   // 1…160, identifier class
bool isBoundedToken(std::string_view text, std::size_t min, std::size_t max);  // access-token class
bool isValidCodecToken(std::string_view text);     // 1…32, codec-token class
bool isLowercaseSHA256Hex(std::string_view text);  // exactly 64, lower-case hex

// RFC 3339 internet date-time in UTC: ends in "Z", 20…64 bytes, with or without a fraction.
std::optional<WallDate> parseRFC3339UTCTimestamp(std::string_view text);
bool isRFC3339UTCTimestamp(std::string_view text);

// True when `value` is one of an enumeration's exact texts.
template <std::size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// True when every present key is allowed; an empty present set is allowed.
bool allowsAllKeys(const std::set<std::string>& allowed, const std::set<std::string>& present);

}  // namespace lw::records
