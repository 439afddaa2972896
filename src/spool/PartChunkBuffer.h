#pragma once

// Reading a part's chunk records by their place in the file, and a helper thread that opens some
// of a long part's chunks while the reading thread opens the others. Every chunk is its own
// message under its own nonce and tag, so the two threads never wait on each other's cipher; the
// reading thread still hands the chunks on strictly in order. One thread alone spends about a
// third of its time in the kernel's copy of each record; sharing whole chunks (the read and the
// opening) is what pays, where handing only the reads to a helper measured slower, as each
// chunk's bytes then cross to the other core before the cipher reads them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/Crypto.h"
#include "spool/PartEnvelope.h"
#include "spool/PartEnvelopeFile.h"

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

// One helper thread for every long part read through it, started on first use and joined when
// this goes. The reading thread never waits on the helper for longer than a few chunks take: what
// the helper has not taken it opens itself, and a chunk the helper holds for too long (its thread
// not scheduled) it takes back, dropping the helper's late result. What the helper works on lives
// until it lets go, so a reading thread that stops never waits for it either.
class PartReadAhead {
 public:
  PartReadAhead();
  ~PartReadAhead();
  PartReadAhead(const PartReadAhead&) = delete;
  PartReadAhead& operator=(const PartReadAhead&) = delete;

  // Hands each chunk, opened, to `consumer` in order, on the calling thread. The first chunk that
  // does not open ends the read with the error reading it alone gives, and no chunk after it is
  // handed on; a consumer's error passes through unchanged. `cipher` is the caller's context
  // under `partKey`.
  void readChunks(const PartChunkRecords& records, const crypto::SecureBytes& partKey,
                  crypto::AesGcmContext& cipher, const PartChunkConsumer& consumer);

 private:
  struct Job;
  bool offer(const std::shared_ptr<Job>& job);
  void withdraw(const std::shared_ptr<Job>& job);
  void run();
  void help(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Job> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// Hands each chunk, opened, to `consumer` in order on the calling thread; with the help of
// `readAhead` when there is one and the part is long enough to repay it.
void readPartChunks(const PartChunkRecords& records, const crypto::SecureBytes& partKey,
                    crypto::AesGcmContext& cipher, PartReadAhead* readAhead,
                    const PartChunkConsumer& consumer);

}  // namespace lw
