#include "spool/PartEnvelope.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/Json.h"
#include "spool/SpoolError.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace {

constexpr std::int64_t kUInt32Limit = std::int64_t{1} << 32;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

void appendUInt32BigEndian(EnvelopeBytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append(EnvelopeBytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(EnvelopeBytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

}  // namespace

EnvelopeBytes makePartMetadata(std::string_view recordingID, SpoolTrack track,
                               std::int64_t sequence, const SpoolCodec& codec,
                               std::int64_t plaintextLength) {
  if (!isValidSpoolIdentifier(recordingID) || plaintextLength < 0 ||
      plaintextLength > kEnvelopeMaximumPlaintextBytes || sequence < 0 ||
      sequence > kSpoolMaxInteger) {
    fail(SpoolError::Case::invalidManifest);
  }
  json::Value codecObject = json::Value::object();
  codecObject["channels"] = codec.channels;
  codecObject["codec"] = codec.codec;
  codecObject["container"] = codec.container;
  codecObject["sample_rate_hz"] = codec.sampleRateHz;
  if (codec.bitrateBps) codecObject["bitrate_bps"] = *codec.bitrateBps;

  json::Value document = json::Value::object();
  document["codec"] = std::move(codecObject);
  document["format_version"] = 1;
  document["plaintext_length"] = plaintextLength;
  document["recording_id"] = std::string(recordingID);
  document["sequence"] = sequence;
  document["track"] = std::string(toString(track));
  // The canonical writer sorts keys at every depth and leaves "/" unescaped.
  const std::string text = json::canonical(document);
  return EnvelopeBytes(text.begin(), text.end());
}

EnvelopeBytes makeEnvelopeHeader(std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> metadata, std::int64_t chunkCount) {
  if (metadata.size() > kEnvelopeMaximumMetadataBytes || nonce.size() != kEnvelopeNonceBytes ||
      chunkCount < 1 || chunkCount >= kUInt32Limit) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  EnvelopeBytes header;
  header.reserve(kEnvelopeHeaderPrefixBytes + metadata.size());
  append(header, kEnvelopeMagic);
  header.push_back(kEnvelopeVersion);
  append(header, nonce);
  appendUInt32BigEndian(header, static_cast<std::uint32_t>(metadata.size()));
  appendUInt32BigEndian(header, static_cast<std::uint32_t>(kEnvelopeChunkBytes));
  appendUInt32BigEndian(header, static_cast<std::uint32_t>(chunkCount));
  append(header, metadata);
  return header;
}

std::optional<std::int64_t> envelopeChunkCount(std::int64_t plaintextLength) {
  if (plaintextLength < 0 || plaintextLength > kEnvelopeMaximumPlaintextBytes) return std::nullopt;
  if (plaintextLength == 0) return 1;
  return (plaintextLength + kEnvelopeChunkBytes - 1) / kEnvelopeChunkBytes;
}

std::int64_t expectedChunkLength(std::int64_t index, std::int64_t chunkCount,
                                 std::int64_t plaintextLength) {
  const auto expectedCount = envelopeChunkCount(plaintextLength);
  if (!expectedCount || chunkCount != *expectedCount || index < 0 || index >= chunkCount) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  if (index < chunkCount - 1) return kEnvelopeChunkBytes;
  const std::int64_t rest = plaintextLength - index * kEnvelopeChunkBytes;
  if (rest < 0 || rest > kEnvelopeChunkBytes) fail(SpoolError::Case::envelopeMalformed);
  return rest;
}

EnvelopeBytes makeChunkAAD(std::span<const std::uint8_t> header, std::int64_t index,
                           std::int64_t length) {
  if (index < 0 || index >= kUInt32Limit || length < 0 || length >= kUInt32Limit) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  EnvelopeBytes aad;
  aad.reserve(header.size() + 8);
  append(aad, header);
  appendUInt32BigEndian(aad, static_cast<std::uint32_t>(index));
  appendUInt32BigEndian(aad, static_cast<std::uint32_t>(length));
  return aad;
}

ChunkNonce makeChunkNonce(std::int64_t index) {
  if (index < 0 || index >= kUInt32Limit) fail(SpoolError::Case::envelopeMalformed);
  ChunkNonce nonce{};
  const auto value = static_cast<std::uint32_t>(index);
  nonce[8] = static_cast<std::uint8_t>(value >> 24);
  nonce[9] = static_cast<std::uint8_t>(value >> 16);
  nonce[10] = static_cast<std::uint8_t>(value >> 8);
  nonce[11] = static_cast<std::uint8_t>(value);
  return nonce;
}

std::size_t readUpTo(int fd, std::span<std::uint8_t> buffer) {
  if (buffer.size() > static_cast<std::size_t>(kEnvelopeMaximumReadBytes)) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  return readFully(fd, buffer);
}

std::size_t readFully(int fd, std::span<std::uint8_t> buffer) {
  std::size_t gathered = 0;
  while (gathered < buffer.size()) {
    const std::size_t missing = buffer.size() - gathered;
    const ssize_t n = ::read(fd, buffer.data() + gathered, missing);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > missing) fail(SpoolError::Case::envelopeMalformed);
    gathered += static_cast<std::size_t>(n);
  }
  return gathered;
}

EnvelopeBytes readUpTo(int fd, std::int64_t count) {
  if (count < 0 || count > kEnvelopeMaximumReadBytes) fail(SpoolError::Case::envelopeMalformed);
  EnvelopeBytes bytes(static_cast<std::size_t>(count));
  if (count == 0) return bytes;
  bytes.resize(readUpTo(fd, std::span(bytes)));
  return bytes;
}

std::optional<std::uint32_t> readUInt32BigEndian(std::span<const std::uint8_t> bytes,
                                                 std::int64_t offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) + 4 > bytes.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(offset);
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

crypto::SecureBytes derivePartKey(const crypto::SecureBytes& recordingKey,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> metadata) {
  EnvelopeBytes info;
  info.reserve(kPartKeyLabel.size() + 32);
  append(info, kPartKeyLabel);
  append(info, crypto::sha256(metadata));
  return crypto::hkdfSha256(recordingKey.span(), nonce, info, crypto::kAesGcmKeySize);
}

EnvelopeBytes openLegacyEnvelope(std::span<const std::uint8_t> envelope,
                                 const crypto::SecureBytes& key,
                                 std::span<const std::uint8_t> expectedMetadata,
                                 std::span<const std::uint8_t> expectedNonce,
                                 std::optional<std::int64_t> expectedPlaintextLength) {
  constexpr std::size_t kNonceOffset = 5;
  constexpr std::size_t kMetadataOffset = 21;
  constexpr auto kTag = static_cast<std::size_t>(kEnvelopeTagBytes);
  if (envelope.size() < kLegacyEnvelopeMinimumBytes ||
      envelope.size() > kLegacyEnvelopeMaximumBytes) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  if (!equalBytes(envelope.first(4), std::span(reinterpret_cast<const std::uint8_t*>(
                                                    kLegacyEnvelopeMagic.data()),
                                                4)) ||
      envelope[4] != kLegacyEnvelopeVersion) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  if (expectedNonce.size() != kEnvelopeNonceBytes) fail(SpoolError::Case::invalidNonce);
  const auto nonce = envelope.subspan(kNonceOffset, kEnvelopeNonceBytes);
  if (!equalBytes(nonce, expectedNonce)) fail(SpoolError::Case::nonceMismatch);

  const std::size_t metadataLength = *readUInt32BigEndian(envelope, 17);
  if (metadataLength > kEnvelopeMaximumMetadataBytes ||
      envelope.size() - kTag < kMetadataOffset + metadataLength) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  const auto metadata = envelope.subspan(kMetadataOffset, metadataLength);
  if (!equalBytes(metadata, expectedMetadata)) fail(SpoolError::Case::aadMismatch);

  const std::size_t ciphertextStart = kMetadataOffset + metadataLength;
  const auto ciphertext = envelope.subspan(ciphertextStart, envelope.size() - kTag - ciphertextStart);
  if (ciphertext.size() > static_cast<std::size_t>(kEnvelopeMaximumPlaintextBytes) ||
      (expectedPlaintextLength &&
       static_cast<std::int64_t>(ciphertext.size()) != *expectedPlaintextLength)) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  EnvelopeBytes plaintext(ciphertext.size());
  bool opened = false;
  try {
    opened = crypto::aesGcmOpen(key, nonce, metadata, ciphertext, envelope.last(kTag), plaintext);
  } catch (const crypto::CryptoError&) {
    opened = false;
  }
  if (!opened) fail(SpoolError::Case::authenticationFailed);
  return plaintext;
}

}  // namespace lw
