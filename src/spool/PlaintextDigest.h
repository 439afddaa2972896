#pragma once

// The SHA-256 of a part's plaintext while it is still being read into memory. From 1 MiB on, a
// helper thread hashes the bytes slice by slice as they arrive, so that reading, sealing and
// writing the part overlap its hashing, which costs more than all three. Whoever is free hashes the
// next slice: once the caller asks for the digest it takes over the slices the helper has not
// begun, so a helper that is never scheduled costs no more than hashing on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lw {

class PlaintextDigest {
 public:
  // Bytes arrive at `data`, which the caller keeps alive (and unchanged where they arrived) until
  // the digest is taken or this object goes; `expectedSize` only chooses whether to use a helper.
  PlaintextDigest(const std::uint8_t* data, std::size_t expectedSize);
  ~PlaintextDigest();  // stops and joins the helper; unfinished work is dropped
  PlaintextDigest(PlaintextDigest&&) noexcept;
  PlaintextDigest& operator=(PlaintextDigest&&) noexcept;
  PlaintextDigest(const PlaintextDigest&) = delete;
  PlaintextDigest& operator=(const PlaintextDigest&) = delete;

  // The first `total` bytes at `data` are filled.
  void arrived(std::size_t total);
  // The bytes moved to `data` (the same bytes, copied): no slice reads the old place afterwards.
  void moved(const std::uint8_t* data);
  // No bytes come after the first `total`: the digest covers exactly those.
  void complete(std::size_t total);
  // Lower-case hex; waits for the helper's slice in progress and hashes what is left. Only after
  // `complete`.
  const std::string& hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw
