#pragma once

// Small helpers the spool's tests share: the SpoolError case an operation ends with, and whole-file
// bytes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "core/Crypto.h"
#include "spool/SpoolError.h"

namespace lw::test {

// The case of the SpoolError the operation throws; none when it returns.
inline std::optional<SpoolError::Case> spoolErrorOf(const std::function<void()>& operation) {
  try {
    operation();
    return std::nullopt;
  } catch (const SpoolError& error) {
    return error.errorCase();
  }
}

// Empty when the file cannot be read. Read in blocks: a stream iterator, one byte per call, was
// the costliest step of the tests that read every file of a spool after each kill.
inline std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  std::vector<char> block(64 * 1'024);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto* const first = reinterpret_cast<const std::uint8_t*>(block.data());
    bytes.insert(bytes.end(), first, first + in.gcount());
  }
  return bytes;
}

inline void writeFileBytes(const std::filesystem::path& path,
                           const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from offset to offset, so a moved or swapped piece shows.
inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1'664'525u + 1'013'904'223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// A "QMF1" envelope as early builds wrote it: one seal under the recording key itself, with the
// metadata as authenticated data.
inline std::vector<std::uint8_t> sealLegacyEnvelope(const crypto::SecureBytes& key,
                                                    const std::array<std::uint8_t, 12>& nonce,
                                                    std::span<const std::uint8_t> metadata,
                                                    std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> envelope{'Q', 'M', 'F', '1', 1};
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  const auto length = static_cast<std::uint32_t>(metadata.size());
  for (int shift : {24, 16, 8, 0}) envelope.push_back(static_cast<std::uint8_t>(length >> shift));
  envelope.insert(envelope.end(), metadata.begin(), metadata.end());
  std::vector<std::uint8_t> ciphertext(plaintext.size());
  const auto tag = crypto::aesGcmSeal(key, nonce, metadata, plaintext, ciphertext);
  envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
  envelope.insert(envelope.end(), tag.begin(), tag.end());
  return envelope;
}

}  // namespace lw::test
