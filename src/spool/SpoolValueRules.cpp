/*
 * Checks the text shapes the spool accepts and computes sealed sizes and file-name sequences. Bad
 * input gives false or nullopt, leaving the choice of error to the caller.
 */
#include "spool/SpoolValueRules.h"

#include <cstdio>

#include "core/Text.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

bool isStandardBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

// The identifier, codec-token and digest shapes are the recording records' own; the spool
// accepts exactly what the server is sent.
bool isValidSpoolIdentifier(std::string_view text) { return records::isBoundedIdentifier(text); }

bool isSpoolTimestamp(std::string_view text) {
  // Checked apart from the parser, so that a numeric offset such as "+00:00" is refused even
  // though RFC 3339 allows it.
  if (text.empty() || text.back() != 'Z') return false;
  return text::parseRfc3339(text).has_value();
}

bool isCodecToken(std::string_view text) { return records::isValidCodecToken(text); }

bool isSpoolDigestHex(std::string_view text) { return records::isLowercaseSHA256Hex(text); }

std::optional<SpoolNonce> decodeNonceBase64(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  // Refuses "=" as well, so the 16 characters carry 6 bits each: 96 bits, exactly 12 bytes.
  for (char c : text) {
    if (!isStandardBase64Character(c)) return std::nullopt;
  }
  auto bytes = text::base64Decode(text);
  if (!bytes || bytes->size() != 12) return std::nullopt;
  if (text::base64Encode(*bytes) != text) return std::nullopt;
  SpoolNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = (*bytes)[i];
  return nonce;
}

std::string encodeNonceBase64(const SpoolNonce& nonce) { return text::base64Encode(nonce); }

std::optional<std::int64_t> expectedCiphertextByteSize(std::int64_t plaintextLength,
                                                       std::int64_t envelopeVersion) {
  if (plaintextLength < 0 || plaintextLength > kSpoolMaximumPlaintextBytes) return std::nullopt;
  if (envelopeVersion == 1) return plaintextLength + kSpoolTagBytes;
  if (envelopeVersion != 2) return std::nullopt;
  // The rounding below would give zero chunks here, but an empty part still has one tag.
  if (plaintextLength == 0) return kSpoolTagBytes;
  // Rounds up: 65,537 bytes make 2 chunks, so the sealed size is 65,537 + 32 = 65,569.
  const std::int64_t chunks = (plaintextLength + kSpoolChunkBytes - 1) / kSpoolChunkBytes;
  return plaintextLength + kSpoolTagBytes * chunks;
}

std::string formatSpoolSequence(std::int64_t sequence) {
  char buffer[32];
  // Six is a minimum width: 7 gives "000007" and 1234567 stays whole. The buffer has room for any
  // 64-bit value.
  std::snprintf(buffer, sizeof buffer, "%06lld", static_cast<long long>(sequence));
  return buffer;
}

}  // namespace lw
