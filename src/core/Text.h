#pragma once

// Text codecs shared by every layer: hex, base64, RFC 3339 UTC.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"

namespace lw::text {

// Lower-case hexadecimal, two characters per byte.
std::string hexString(std::span<const std::uint8_t> bytes);
// Decodes hex in either case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text);
// True for 64 characters of 0-9a-f.
bool isLowercaseSHA256Hex(std::string_view text);

// Standard base64 alphabet, with and without padding. Decoding takes either form but only the
// one text each byte string encodes to: wrong padding or non-zero leftover bits are nullopt.
std::string base64Encode(std::span<const std::uint8_t> bytes, bool padded = true);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// base64url without padding: 32 bytes give 43 characters.
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

// RFC 3339 UTC. Formatting truncates toward the past, except within the first second of the
// range a WallDate holds, where that would write an instant before it: there it rounds up, so
// that whatever is written reads back.
std::string formatRfc3339Seconds(WallDate date);       // 2026-12-16T08:02:48Z
std::string formatRfc3339Milliseconds(WallDate date);  // 2026-12-16T08:02:48.123Z
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction]Z" only: upper-case T and Z, a real calendar date and
// time (no leap second), 1 to 9 fraction digits, within the years a WallDate holds (1677 to
// 2262). Anything else is nullopt.
std::optional<WallDate> parseRfc3339(std::string_view text);

}  // namespace lw::text
