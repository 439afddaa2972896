#include "spool/PartChunkBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"

namespace lw {

namespace {

constexpr std::size_t kLengthFieldBytes = 4;
constexpr auto kTagBytes = static_cast<std::size_t>(kEnvelopeTagBytes);
constexpr std::size_t kRecordBytes = kLengthFieldBytes + kEnvelopeChunkBytes + kTagBytes;
constexpr std::size_t kPageBytes = 4096;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

std::int64_t recordOffset(const PartChunkRecords& records, std::int64_t index) {
  return static_cast<std::int64_t>(records.header.size()) +
         index * static_cast<std::int64_t>(kRecordBytes);
}

// pread until the span is full or the file ends: the count read.
std::size_t readAt(int file, std::span<std::uint8_t> buffer, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::pread(file, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

}  // namespace

PartChunkBuffer::PartChunkBuffer() : bytes_(kRecordBytes + kPageBytes - 1) {}

std::span<const std::uint8_t> PartChunkBuffer::open(const PartChunkRecords& records,
                                                    crypto::AesGcmContext& cipher,
                                                    std::int64_t index) {
  const std::int64_t length = expectedChunkLength(index, records.chunkCount, records.plaintextLength);
  const auto size = static_cast<std::size_t>(length);
  const std::int64_t offset = recordOffset(records, index);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes_.data());
  const std::size_t lead =
      (kPageBytes - start % kPageBytes + static_cast<std::size_t>(offset) % kPageBytes) % kPageBytes;
  const std::span<std::uint8_t> record(bytes_.data() + lead, kLengthFieldBytes + size + kTagBytes);
  if (readAt(records.file, record, offset) != record.size() ||
      *readUInt32BigEndian(record, 0) != static_cast<std::uint64_t>(length)) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // Opened in place: the chunk stays in one buffer while it is read, opened and handed on.
  const std::span<std::uint8_t> plain = record.subspan(kLengthFieldBytes, size);
  bool opened = false;
  try {
    const auto aad = makeChunkAAD(records.header, index, length);
    opened = cipher.open(makeChunkNonce(index), aad, plain, record.subspan(kLengthFieldBytes + size),
                         plain);
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) fail(SpoolError::Case::authenticationFailed);
  return plain;
}

}  // namespace lw
