/*
 * Seals a plaintext held in memory into an envelope file, and opens such a file again one checked
 * chunk at a time. Both ways of writing, straight to a named file or ahead of time into an unnamed
 * one, end in the same chunk loop, so they share one layout. Writing ahead falls back to the named
 * way whenever the unnamed file cannot be made, filled or linked. The reader settles nonce,
 * metadata and sizes in its constructor, and only then derives the key and takes over the
 * descriptor. After that its position is a chunk index, not a file offset.
 */
#include "spool/PartEnvelopeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/Text.h"
#include "spool/PartChunkBuffer.h"
#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLengthFieldBytes = 4;
constexpr auto kTagBytes = static_cast<std::size_t>(kEnvelopeTagBytes);
constexpr auto kChunkBytes = static_cast<std::size_t>(kEnvelopeChunkBytes);

// Being noreturn, it lets callers dereference an optional straight after a failed check has called
// it.
[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

// Call it directly after the failing system call, because any call in between may overwrite errno.
[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The top byte goes first: 65,536 becomes 00 01 00 00.
void putUInt32BigEndian(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Every record costs 20 bytes beyond its data. With 200 metadata bytes and 65,537 plaintext bytes
// in 2 chunks: 29 + 200 + 8 + 65,537 + 32 = 65,806.
std::int64_t envelopeFileSize(std::int64_t metadataLength, std::int64_t chunkCount,
                              std::int64_t plaintextLength) {
  return static_cast<std::int64_t>(kEnvelopeHeaderPrefixBytes) + metadataLength +
         static_cast<std::int64_t>(kLengthFieldBytes) * chunkCount + plaintextLength +
         kEnvelopeTagBytes * chunkCount;
}

void reach(SpoolFaultInjecting* fault, SpoolWriteStep step) {
  if (fault != nullptr) fault->reached(step);
}

// The writer after its destination exists: chunk by chunk under one cipher context, of which only
// the nonce and authenticated data change per chunk.
void writeEnvelope(std::span<const std::uint8_t> plaintext, int destination,
                   const crypto::SecureBytes& partKey, std::span<const std::uint8_t> header,
                   std::int64_t chunkCount, SpoolFaultInjecting* fault) {
  writeAll(destination, header);
  crypto::AesGcmContext cipher(partKey);
  // One buffer, sized for a full chunk, serves every record, so that length, ciphertext and tag go
  // out in a single write.
  std::vector<std::uint8_t> record(kLengthFieldBytes + kChunkBytes + kTagBytes);
  const auto plaintextLength = static_cast<std::int64_t>(plaintext.size());
  std::size_t offset = 0;
  for (std::int64_t index = 0; index < chunkCount; ++index) {
    // A plaintext of 100,000 bytes gives 65,536 at offset 0, then 34,464 at offset 65,536. An
    // empty one still gives one chunk of length 0, a record of 20 bytes.
    const auto length =
        static_cast<std::size_t>(expectedChunkLength(index, chunkCount, plaintextLength));
    const auto plain = plaintext.subspan(offset, length);
    const auto aad = makeChunkAAD(header, index, static_cast<std::int64_t>(length));
    putUInt32BigEndian(record.data(), static_cast<std::uint32_t>(length));
    const std::span<std::uint8_t> ciphertext(record.data() + kLengthFieldBytes, length);
    const auto tag = cipher.seal(makeChunkNonce(index), aad, plain, ciphertext);
    std::copy(tag.begin(), tag.end(), ciphertext.end());
    // Only the filled front is written: when the last chunk is shorter, bytes of the previous
    // record still lie behind its tag.
    writeAll(destination, std::span(record.data(), kLengthFieldBytes + length + kTagBytes));
    offset += length;
    // Passed after the first record whatever the count, so for a part of one chunk the whole
    // envelope has been written by now.
    if (index == 0) reach(fault, SpoolWriteStep::temporaryHalfWritten);
  }
  if (offset != plaintext.size()) fail(SpoolError::Case::envelopeMalformed);
}

// The envelope's inputs checked, and its chunk count.
std::int64_t checkedChunkCount(std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> metadata) {
  const auto chunkCount = envelopeChunkCount(static_cast<std::int64_t>(plaintext.size()));
  if (nonce.size() != kEnvelopeNonceBytes || metadata.size() > kEnvelopeMaximumMetadataBytes ||
      !chunkCount) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  return *chunkCount;
}

// The whole envelope, its part key derived and its header made here.
void writeSealedEnvelope(std::span<const std::uint8_t> plaintext, int destination,
                         const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> metadata, SpoolFaultInjecting* fault) {
  // The public entry points make the same check before they create a file; here it supplies the
  // count that the header and the loop must agree on.
  const std::int64_t chunkCount = checkedChunkCount(plaintext, nonce, metadata);
  // The key and the header are temporaries that live until this call returns, which is as long as
  // the references to them are used.
  writeEnvelope(plaintext, destination, derivePartKey(recordingKey, nonce, metadata),
                makeEnvelopeHeader(nonce, metadata, chunkCount), chunkCount, fault);
}

}  // namespace

void sealPartBytes(std::span<const std::uint8_t> plaintext, const fs::path& destination,
                   const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> metadata, SpoolFaultInjecting* fault) {
  (void)checkedChunkCount(plaintext, nonce, metadata);
  // Opened outside the try block: when O_EXCL refuses a name already taken, the cleanup below must
  // not delete that other file.
  FileDescriptor target = openSpoolFile(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
  try {
    reach(fault, SpoolWriteStep::temporaryCreated);
    (void)::fchmod(target.get(), 0600);  // whatever the umask narrowed
    writeSealedEnvelope(plaintext, target.get(), recordingKey, nonce, metadata, fault);
    reach(fault, SpoolWriteStep::temporaryWritten);
    // The sync must succeed before the durable step is noted, or the note would claim more than
    // the disk holds.
    if (::fsync(target.get()) != 0) throwErrno("fsync");
    noteDurableStep(SpoolDurableStep::fileSynced, destination);
    reach(fault, SpoolWriteStep::temporarySynced);
    // Checked because some file systems report a failed write only on close.
    if (target.close() != 0) throwErrno("close");
    reach(fault, SpoolWriteStep::temporaryClosed);
  } catch (...) {
    // The file is ours: it was created exclusively above. Nothing half-sealed stays behind.
    if (target.valid()) target.close();
    // A SpoolError from the removal is dropped, so that the throw below passes on the error that
    // started the cleanup.
    try {
      removeRegularFile(destination, SpoolPresence::optional);
    } catch (const SpoolError&) {
    }
    throw;
  }
}

// Key, nonce and metadata are copied for a later sealing by name, while the plaintext is only
// referred to.
UnpublishedSealedPart::UnpublishedSealedPart(std::span<const std::uint8_t> plaintext,
                                             const fs::path& folder,
                                             const crypto::SecureBytes& recordingKey,
                                             std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> metadata,
                                             SpoolFaultInjecting* fault)
    : plaintext_(plaintext),
      recordingKey_(recordingKey),
      nonce_(nonce.begin(), nonce.end()),
      metadata_(metadata.begin(), metadata.end()),
      fault_(fault) {
  (void)checkedChunkCount(plaintext, nonce, metadata);
  FileDescriptor unnamed = createUnnamedSpoolFile(folder);
  if (!unnamed.valid()) return;  // sealed by name when published
  reach(fault, SpoolWriteStep::temporaryCreated);
  // Only a std::system_error leads to the fallback; a SpoolError, such as a malformed input, still
  // reaches the caller.
  try {
    writeSealedEnvelope(plaintext, unnamed.get(), recordingKey, nonce, metadata, fault);
  } catch (const std::system_error&) {
    // A full disk or a failing one: the part is sealed by name once the transaction is on record,
    // so that a launch can still seal it should that fail too.
    return;
  }
  reach(fault, SpoolWriteStep::temporaryWritten);
  // Handed over last, so unnamed_ is either -1 or a completely written envelope, though one not
  // yet synced. Until here the local object owns the descriptor, since a constructor that throws
  // never gets its destructor run.
  unnamed_ = unnamed.release();
}

UnpublishedSealedPart::~UnpublishedSealedPart() {
  // Closing the last descriptor of a file without a name also frees its storage.
  if (unnamed_ >= 0) ::close(unnamed_);
}

void UnpublishedSealedPart::publish(const fs::path& destination) {
  // The member is cleared first, so the destructor cannot close the same descriptor a second time.
  FileDescriptor unnamed(std::exchange(unnamed_, -1));
  if (unnamed.valid()) {
    // Synced before it gets its name, so that the name never stands for contents the disk does not
    // hold yet. A failure here is thrown and does not lead to the fallback.
    if (::fsync(unnamed.get()) != 0) throwErrno("fsync");
    noteDurableStep(SpoolDurableStep::fileSynced, destination);
    reach(fault_, SpoolWriteStep::temporarySynced);
    if (nameUnnamedSpoolFile(unnamed, destination)) {
      if (unnamed.close() != 0) throwErrno("close");
      reach(fault_, SpoolWriteStep::temporaryClosed);
      return;
    }
  }
  // Reached without an unnamed file or when linking it was not possible. The part is then sealed
  // afresh, and the fault stations run again from temporaryCreated.
  sealPartBytes(plaintext_, destination, recordingKey_, nonce_, metadata_, fault_);
}

void sealPartFile(const fs::path& plaintext, const fs::path& destination,
                  const crypto::SecureBytes& recordingKey, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> metadata, std::int64_t plaintextLength,
                  std::string_view expectedSHA256, SpoolFaultInjecting* fault) {
  if (nonce.size() != kEnvelopeNonceBytes || metadata.size() > kEnvelopeMaximumMetadataBytes ||
      !envelopeChunkCount(plaintextLength) || !isSpoolDigestHex(expectedSHA256)) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // Never blocks on a FIFO and never follows a link; only a regular file is read.
  FileDescriptor source = openSpoolFile(plaintext, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(source.get(), &status) != 0) fail(SpoolError::Case::unsafeLayout);
  if (!S_ISREG(status.st_mode) || status.st_size != plaintextLength) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // Read whole and proved before sealing: what is sealed is exactly what was hashed.
  crypto::WipedBytes bytes(static_cast<std::size_t>(plaintextLength));
  // Room for one byte past the expected end: if it can be filled, the file has grown since fstat
  // and is refused.
  std::uint8_t probe = 0;
  if (readFully(source.get(), bytes) != bytes.size() ||
      readUpTo(source.get(), std::span(&probe, 1)) != 0) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // No destination exists yet at this point, so a mismatch leaves nothing to remove.
  if (text::hexString(crypto::sha256(bytes)) != expectedSHA256) {
    fail(SpoolError::Case::authenticationFailed);
  }
  sealPartBytes(bytes, destination, recordingKey, nonce, metadata, fault);
}

PartEnvelopeReader::PartEnvelopeReader(const fs::path& file, const crypto::SecureBytes& recordingKey,
                                       std::span<const std::uint8_t> expectedMetadata,
                                       std::span<const std::uint8_t> expectedNonce,
                                       std::int64_t plaintextLength)
    : plaintextLength_(plaintextLength) {
  const auto expectedCount = envelopeChunkCount(plaintextLength);
  if (expectedMetadata.size() > kEnvelopeMaximumMetadataBytes || !expectedCount ||
      expectedNonce.size() != kEnvelopeNonceBytes) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  FileDescriptor opened = openSpoolFile(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fail(SpoolError::Case::unsafeLayout);
  }

  // The 29 bytes are magic (4), version (1), nonce (12) and three 4-byte numbers, at offsets 17,
  // 21 and 25.
  EnvelopeBytes prefix = readUpTo(opened.get(), static_cast<std::int64_t>(kEnvelopeHeaderPrefixBytes));
  if (prefix.size() != kEnvelopeHeaderPrefixBytes ||
      !std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), prefix.begin()) ||
      prefix[4] != kEnvelopeVersion) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  if (!std::equal(expectedNonce.begin(), expectedNonce.end(), prefix.begin() + 5)) {
    fail(SpoolError::Case::nonceMismatch);
  }
  // The dereferences cannot meet an empty optional: the prefix is exactly 29 bytes long and the
  // last field ends at 25 + 4.
  const std::uint32_t metadataLength = *readUInt32BigEndian(prefix, 17);
  const std::uint32_t chunkSize = *readUInt32BigEndian(prefix, 21);
  const std::uint32_t chunkCount = *readUInt32BigEndian(prefix, 25);
  // Computed before the fields are checked, but they are at most 2^32 − 1 each, so the 64-bit sum
  // cannot overflow.
  const std::int64_t fileSize = envelopeFileSize(metadataLength, chunkCount, plaintextLength);
  // The exact size is required, so a cut or lengthened file is refused before any chunk is
  // decrypted.
  if (metadataLength > kEnvelopeMaximumMetadataBytes ||
      metadataLength != expectedMetadata.size() || chunkSize != kEnvelopeChunkBytes ||
      chunkCount != *expectedCount || status.st_size != fileSize) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // The length is known to be at most 4,096 here, within what readUpTo accepts.
  const EnvelopeBytes metadata = readUpTo(opened.get(), static_cast<std::int64_t>(metadataLength));
  if (metadata.size() != metadataLength) fail(SpoolError::Case::envelopeMalformed);
  if (!std::ranges::equal(metadata, expectedMetadata)) fail(SpoolError::Case::aadMismatch);

  cipher_.emplace(derivePartKey(recordingKey, expectedNonce, expectedMetadata));
  // Prefix and metadata together are the same bytes the writer used as header in each chunk's
  // authenticated data; any difference would make the tags fail.
  header_ = std::move(prefix);
  header_.insert(header_.end(), metadata.begin(), metadata.end());
  chunkCount_ = chunkCount;
  fileSize_ = fileSize;
  // Released last, so that an exception further up leaves the descriptor with its local owner.
  fd_ = opened.release();
}

PartEnvelopeReader::~PartEnvelopeReader() {
  if (fd_ >= 0) ::close(fd_);
}

void PartEnvelopeReader::readChunks(const PartChunkConsumer& consumer) {
  // Also refuses once nextChunk has been called, and rewind does not lift this.
  if (consumed_) fail(SpoolError::Case::envelopeMalformed);
  consumed_ = true;
  next_ = 0;
  while (const std::optional<std::span<const std::uint8_t>> chunk = nextChunk()) consumer(*chunk);
}

std::optional<std::span<const std::uint8_t>> PartEnvelopeReader::nextChunk() {
  consumed_ = true;
  // With 2 chunks, next_ goes 0, 1, 2 and then 3: at 2 the end is checked, and from 3 on the
  // answer is simply none.
  if (next_ > chunkCount_) return std::nullopt;
  if (next_ == chunkCount_) {
    // Nothing may follow the last chunk, and the file must still be the size it was opened at.
    std::uint8_t probe = 0;
    struct stat status {};
    // A read at the expected end returns 0 for a shortened file too, so the size is asked for as
    // well.
    if (::pread(fd_, &probe, 1, static_cast<off_t>(fileSize_)) != 0 || ::fstat(fd_, &status) != 0 ||
        status.st_size != fileSize_) {
      fail(SpoolError::Case::envelopeMalformed);
    }
    ++next_;
    // Frees the buffer, which ends the life of the last span handed out; a read after rewind makes
    // a new one.
    chunk_.reset();
    return std::nullopt;
  }
  if (!chunk_) chunk_ = std::make_unique<PartChunkBuffer>();
  // Each chunk record is read by its place in the file; a file shortened meanwhile ends in a short
  // read.
  const std::span<const std::uint8_t> plain =
      chunk_->open(PartChunkRecords{fd_, header_, chunkCount_, plaintextLength_}, *cipher_, next_);
  // Advanced only after the chunk has opened, so a call after a failure tries the same chunk again
  // instead of skipping it.
  ++next_;
  return plain;
}

// Resetting the index is enough, because chunks and the end check are read by position.
void PartEnvelopeReader::rewind() { next_ = 0; }

void openPartFile(const fs::path& file, const crypto::SecureBytes& recordingKey,
                  std::span<const std::uint8_t> expectedMetadata,
                  std::span<const std::uint8_t> expectedNonce, std::int64_t plaintextLength,
                  const PartChunkConsumer& consumer) {
  // The reader is local, so the file is closed even when the consumer throws.
  PartEnvelopeReader reader(file, recordingKey, expectedMetadata, expectedNonce, plaintextLength);
  reader.readChunks(consumer);
}

}  // namespace lw
