#pragma once

// A part's plaintext in memory, and its SHA-256 taken while the bytes are still arriving. From
// 1 MiB on, a helper thread hashes them slice by slice as they arrive, so that reading, sealing and
// writing the part overlap its hashing, which costs more than all three. Whoever is free hashes
// the next slice; once the caller asks for the digest, it does the slices the helper has not begun,
// and also one the helper began but does not finish in time, so a helper that is not scheduled
// holds nobody up. Nobody waits for the helper to end either: the bytes, wiped when they go, stay
// until the helper is done with them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace lw {

class PlaintextPartBuffer {
 public:
  // Room for `capacity` bytes, uninitialised; a helper from 1 MiB.
  explicit PlaintextPartBuffer(std::size_t capacity);
  ~PlaintextPartBuffer();  // tells the helper to stop; it lets go of the bytes when it does
  PlaintextPartBuffer(PlaintextPartBuffer&&) noexcept;
  PlaintextPartBuffer& operator=(PlaintextPartBuffer&&) noexcept;
  PlaintextPartBuffer(const PlaintextPartBuffer&) = delete;
  PlaintextPartBuffer& operator=(const PlaintextPartBuffer&) = delete;

  // Where the bytes arrive; bytes before the arrived count must not change.
  std::uint8_t* data();
  std::size_t capacity() const;
  // The first `total` bytes are filled.
  void arrived(std::size_t total);
  // Room for `capacity` bytes, the arrived ones kept.
  void grow(std::size_t capacity);
  // Nothing comes after the first `total` bytes: the part and its digest are exactly those.
  void complete(std::size_t total);

  // Only after `complete`.
  std::span<const std::uint8_t> bytes() const;
  // Lower-case hex; hashes what the helper has not. Only after `complete` (else std::logic_error).
  const std::string& sha256() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lw
