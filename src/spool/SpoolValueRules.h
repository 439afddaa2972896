#pragma once

// The few shapes in which the spool accepts text from its own files and from its callers, and the
// size arithmetic that its records store. Every predicate answers yes or no; the records that use
// them turn a "no" into their own SpoolError.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

using SpoolNonce = std::array<std::uint8_t, 12>;

// Largest integer a spool record holds where it names a range (2^53 − 1).
inline constexpr std::int64_t kSpoolMaxInteger = (std::int64_t{1} << 53) - 1;
// Largest plaintext part (8 MiB) and the envelope's chunk size.
inline constexpr std::int64_t kSpoolMaximumPlaintextBytes = 8'388'608;
inline constexpr std::int64_t kSpoolChunkBytes = 65'536;
inline constexpr std::int64_t kSpoolTagBytes = 16;

// 8 to 128 characters, each an ASCII letter, digit, "_" or "-". Case is kept, never folded.
bool isValidSpoolIdentifier(std::string_view text);
// An RFC 3339 internet date-time in UTC ending in "Z", with or without fractional seconds.
bool isSpoolTimestamp(std::string_view text);
// 1 to 32 characters, each an ASCII letter, digit, ".", "_", "+" or "-".
bool isCodecToken(std::string_view text);
// Exactly 64 characters of "0123456789abcdef".
bool isSpoolDigestHex(std::string_view text);
// The 12 nonce bytes of a 16-character standard base64 text that re-encodes to itself.
std::optional<SpoolNonce> decodeNonceBase64(std::string_view text);
std::string encodeNonceBase64(const SpoolNonce& nonce);

// The sealed size recorded for a part ("ciphertext_byte_size"): ciphertext plus one tag per
// chunk (version 2) or one tag (version 1). None outside 0 … 8 MiB or for another version.
std::optional<std::int64_t> expectedCiphertextByteSize(std::int64_t plaintextLength,
                                                       std::int64_t envelopeVersion);

// A part sequence as file names carry it: at least six digits, zero-padded, never cut.
std::string formatSpoolSequence(std::int64_t sequence);

}  // namespace lw
