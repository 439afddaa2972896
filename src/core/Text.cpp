#include "core/Text.h"

#include <array>
#include <cstdio>

namespace lw::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool padded) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text.push_back(alphabet[group >> 18 & 0x3f]);
    text.push_back(alphabet[group >> 12 & 0x3f]);
    text.push_back(alphabet[group >> 6 & 0x3f]);
    text.push_back(alphabet[group & 0x3f]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text.push_back(alphabet[group >> 18 & 0x3f]);
    text.push_back(alphabet[group >> 12 & 0x3f]);
    if (rest == 2) text.push_back(alphabet[group >> 6 & 0x3f]);
    if (padded) text.append(rest == 2 ? 1 : 2, '=');
  }
  return text;
}

// Decodes unpadded base64 over `alphabet`. Refuses an impossible length and leftover bits that
// are not zero, so every byte string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const char* alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> values;
  values.fill(-1);
  for (int v = 0; v < 64; ++v) values[static_cast<unsigned char>(alphabet[v])] = v;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::string formatSeconds(std::chrono::sys_seconds seconds) {
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

}  // namespace

std::string hexString(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0f]);
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool isLowercaseSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base64Encode(std::span<const std::uint8_t> bytes, bool padded) {
  return encode(bytes, kBase64, padded);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Padding is optional, but when present it must be exactly what the length calls for.
  if (text.size() % 4 == 0 && !text.empty()) {
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    text.remove_suffix(pad);
  }
  return decode(text, kBase64);
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kBase64Url, /*padded=*/false);
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
  return decode(text, kBase64Url);
}

namespace {

// The date truncated toward the past, as written, unless that would be before the first instant
// a WallDate holds: the first second and millisecond of the range are only partly inside it, and
// what the parser cannot read back is never written. There the date is rounded up instead.
template <class Unit>
std::chrono::sys_time<Unit> truncatedWithinRange(WallDate date) {
  const auto down = std::chrono::floor<Unit>(date);
  if (down < std::chrono::ceil<Unit>(WallDate::min())) return std::chrono::ceil<Unit>(date);
  return down;
}

}  // namespace

std::string formatRfc3339Seconds(WallDate date) {
  return formatSeconds(truncatedWithinRange<std::chrono::seconds>(date)) + "Z";
}

std::string formatRfc3339Milliseconds(WallDate date) {
  auto milliseconds = truncatedWithinRange<std::chrono::milliseconds>(date);
  auto seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ",
                static_cast<int>((milliseconds - seconds).count()));
  return formatSeconds(seconds) + fraction;
}

std::optional<WallDate> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  constexpr std::size_t kBaseLength = 19;
  if (text.size() < kBaseLength + 1 || text.back() != 'Z') return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                               text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (std::string_view field : fields) {
    if (!isDigits(field)) return std::nullopt;
  }
  std::string_view fraction = text.substr(kBaseLength, text.size() - kBaseLength - 1);
  if (!fraction.empty()) {
    fraction.remove_prefix(1);
    if (text[kBaseLength] != '.' || fraction.size() > 9 || !isDigits(fraction)) {
      return std::nullopt;
    }
  }

  std::chrono::year_month_day date{std::chrono::year{number(fields[0])},
                                   std::chrono::month{static_cast<unsigned>(number(fields[1]))},
                                   std::chrono::day{static_cast<unsigned>(number(fields[2]))}};
  int hour = number(fields[3]);
  int minute = number(fields[4]);
  int second = number(fields[5]);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const std::int64_t seconds = std::chrono::sys_days{date}.time_since_epoch().count() * 86400 +
                               hour * 3600 + minute * 60 + second;
  std::int64_t nanoseconds = number(fraction);
  for (std::size_t i = fraction.size(); i < 9; ++i) nanoseconds *= 10;
  // WallDate counts nanoseconds in 64 bits (1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z). Only an instant outside that is refused: the first and last
  // second of the range are partly representable, and the formatters write them.
  // Before 1970 the fraction is borrowed from the next second, so the product stays in range
  // wherever the sum does.
  std::int64_t wholeSeconds = seconds;
  if (seconds < 0 && nanoseconds > 0) {
    wholeSeconds += 1;
    nanoseconds -= 1'000'000'000;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(wholeSeconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanoseconds, &total)) {
    return std::nullopt;
  }
  return WallDate{std::chrono::nanoseconds{total}};
}

}  // namespace lw::text
