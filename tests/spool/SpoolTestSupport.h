#pragma once

// Small helpers the spool's tests share: the SpoolError case an operation ends with, and whole-file
// bytes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "upload_api/SpoolError.h"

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

inline std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

}  // namespace lw::test
