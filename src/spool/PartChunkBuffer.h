#pragma once

// Reading a part's chunk records by their place in the file. Every chunk is its own message under
// its own nonce and tag, so any chunk can be opened alone, by its index.

#include <cstdint>
#include <span>

#include "core/Crypto.h"
#include "spool/PartEnvelope.h"

namespace lw {

// A sealed part's chunk records as they lie in its file after the header: each its length field,
// its ciphertext and its tag, every chunk but the last full.
struct PartChunkRecords {
  int file = -1;
  std::span<const std::uint8_t> header;  // the prefix and the metadata, bound into each chunk
  std::int64_t chunkCount = 0;
  std::int64_t plaintextLength = 0;
};

// Room for one chunk record, placed at the same offset within a page as the record lies in the
// file, which keeps the kernel's copy aligned. Wiped when it goes.
class PartChunkBuffer {
 public:
  PartChunkBuffer();
  // Reads record `index` and opens it in place: its plaintext, or envelopeMalformed (a length
  // field that does not match, or a file that ends early) or authenticationFailed.
  std::span<const std::uint8_t> open(const PartChunkRecords& records, crypto::AesGcmContext& cipher,
                                     std::int64_t index);

 private:
  crypto::WipedBytes bytes_;
};

}  // namespace lw
