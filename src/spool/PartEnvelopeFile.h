#pragma once

// Sealing a plaintext part into a "QMF2" envelope file, and reading one back chunk by chunk. The
// plaintext (at most 8 MiB) is sealed from memory, so each byte is read and hashed once; the
// reader streams, holding one 64 KiB chunk with its length and tag at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/Crypto.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolFiles.h"

namespace lw {

class PartChunkBuffer;

// Receives one authenticated plaintext chunk at a time, in order; may throw to stop the read.
using PartChunkConsumer = std::function<void(std::span<const std::uint8_t>)>;

// Writes a new envelope at `destination` (created exclusively, mode 0600, never through a link)
// from the plaintext file, which must be a regular file of exactly `plaintextLength` bytes whose
// SHA-256 is `expectedSHA256`. A plaintext that changed since it was hashed is
// authenticationFailed. On any failure after the destination was created it is removed again;
// the plaintext is never modified. The destination is a temporary file: the fault hook passes the
// stations of a temporary's write.
void sealPartFile(const std::filesystem::path& plaintext, const std::filesystem::path& destination,
                  const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> metadata, std::int64_t plaintextLength,
                  std::string_view expectedSHA256, SpoolFaultInjecting* fault = nullptr);

// As sealPartFile, from a plaintext already read and proved by the caller (at most 8 MiB, else
// envelopeMalformed): the bytes are sealed as they are, without hashing them again.
void sealPartBytes(std::span<const std::uint8_t> plaintext, const std::filesystem::path& destination,
                   const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> metadata, SpoolFaultInjecting* fault = nullptr);

// A part sealed before its transaction is on record: into a file of `folder` that has no name yet,
// so that nothing of it shows, or outlives a crash, before `publish` names it. Where the file
// system makes no unnamed files, writing ahead fails (a full disk) or the name cannot be linked,
// `publish` seals the part by name as sealPartBytes does; the plaintext must therefore outlive
// this object. Nothing is left behind if it goes unpublished.
class UnpublishedSealedPart {
 public:
  UnpublishedSealedPart(std::span<const std::uint8_t> plaintext, const std::filesystem::path& folder,
                        const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> metadata, SpoolFaultInjecting* fault = nullptr);
  ~UnpublishedSealedPart();
  UnpublishedSealedPart(const UnpublishedSealedPart&) = delete;
  UnpublishedSealedPart& operator=(const UnpublishedSealedPart&) = delete;

  // Makes the sealed file durable and names it `destination`, a new entry in the folder; errors
  // and fault stations as sealPartBytes. Once.
  void publish(const std::filesystem::path& destination);

 private:
  std::span<const std::uint8_t> plaintext_;
  crypto::SecureBytes recordingKey_;
  EnvelopeBytes nonce_;
  EnvelopeBytes metadata_;
  SpoolFaultInjecting* fault_;
  int unnamed_ = -1;
};

// An envelope file opened and checked up to its first chunk: the header matches the expected
// nonce (nonceMismatch) and metadata (aadMismatch), and its fields and the file's size match the
// expected plaintext length (envelopeMalformed). A missing, linked or irregular file is
// unsafeLayout. The file stays open, so the chunks can be read later even if the name is removed
// meanwhile.
class PartEnvelopeReader {
 public:
  PartEnvelopeReader(const std::filesystem::path& file, const crypto::SecureBytes& recordingKey,
                     std::span<const std::uint8_t> expectedMetadata,
                     std::span<const std::uint8_t> expectedNonce, std::int64_t plaintextLength);
  ~PartEnvelopeReader();
  PartEnvelopeReader(const PartEnvelopeReader&) = delete;
  PartEnvelopeReader& operator=(const PartEnvelopeReader&) = delete;

  // Authenticates each chunk before handing it on (authenticationFailed; envelopeMalformed for a
  // wrong length field or a short file), then requires the end of the file. A consumer's error
  // stops the read and passes through unchanged. Reads once, on the calling thread.
  void readChunks(const PartChunkConsumer& consumer);
  // The same read, pulled a chunk at a time: the next chunk, authenticated, in the reader's one
  // buffer and valid until the next call; none after the last, once the end of the file is
  // confirmed. Errors as readChunks.
  std::optional<std::span<const std::uint8_t>> nextChunk();
  // Starts the pull over from the first chunk, with the file and key already at hand.
  void rewind();

 private:
  int fd_ = -1;
  // One cipher context for the whole file: only the nonce and authenticated data change per chunk.
  std::optional<crypto::AesGcmContext> cipher_;
  EnvelopeBytes header_;
  std::int64_t plaintextLength_ = 0;
  std::int64_t chunkCount_ = 0;
  std::int64_t fileSize_ = 0;
  bool consumed_ = false;
  std::int64_t next_ = 0;
  std::unique_ptr<PartChunkBuffer> chunk_;
};

// Opens and reads the whole envelope: PartEnvelopeReader and readChunks in one call.
void openPartFile(const std::filesystem::path& file, const crypto::SecureBytes& recordingKey,
                  std::span<const std::uint8_t> expectedMetadata,
                  std::span<const std::uint8_t> expectedNonce, std::int64_t plaintextLength,
                  const PartChunkConsumer& consumer);

}  // namespace lw
