#pragma once

// A part's plaintext in memory, and its SHA-256, taken on the reading thread as the bytes arrive,
// while each slice is still in the cache the read put it in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Crypto.h"

namespace lw {

class PlaintextPartBuffer {
 public:
  // Room for `capacity` bytes, uninitialised.
  explicit PlaintextPartBuffer(std::size_t capacity);
  PlaintextPartBuffer(PlaintextPartBuffer&&) noexcept = default;
  PlaintextPartBuffer& operator=(PlaintextPartBuffer&&) noexcept = default;
  PlaintextPartBuffer(const PlaintextPartBuffer&) = delete;
  PlaintextPartBuffer& operator=(const PlaintextPartBuffer&) = delete;

  // Where the bytes arrive; bytes before the arrived count must not change.
  std::uint8_t* data() { return buffer_.data(); }
  std::size_t capacity() const { return buffer_.size(); }
  // The first `total` bytes are filled: those not yet hashed are hashed now.
  void arrived(std::size_t total);
  // Room for `capacity` bytes, the arrived ones kept.
  void grow(std::size_t capacity);
  // Nothing comes after the first `total` bytes: the part and its digest are exactly those.
  void complete(std::size_t total);

  // Only after `complete` (else std::logic_error).
  std::span<const std::uint8_t> bytes() const;
  // Lower-case hex. Only after `complete` (else std::logic_error).
  const std::string& sha256() const;

 private:
  crypto::WipedBuffer buffer_;
  std::size_t hashed_ = 0;  // the hasher has taken the first `hashed_` bytes
  bool complete_ = false;
  crypto::Sha256 hasher_;
  std::optional<std::string> hex_;
};

}  // namespace lw
