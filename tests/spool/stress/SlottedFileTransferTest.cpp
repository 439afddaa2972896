/*
 * Moves data between memory and files through a small ring of slots and checks that it arrives
 * whole, in place and with its errors. The first tests drive SlottedFileTransfer directly, writing
 * a file and reading it back, then provoking a failed write. The last one goes through the sealing
 * and opening of long parts, and cuts a sealed file while it is being read.
 */
#include "spool/SpoolFileStreams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/PartEnvelope.h"
#include "spool/PartEnvelopeFile.h"
#include "spool/SpoolFiles.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The shifted term makes neighbouring slots differ. The product alone repeats every 256 bytes, so
// all 4,096-byte slots would look alike and a misplaced one would go unseen. With it slot 0 starts
// with 0 and slot 1 with 8.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

// The mode counts only when the flags create the file. A failed open throws with its errno, so no
// test goes on with an invalid descriptor.
FileDescriptor openFile(const fs::path& file, int flags) {
  FileDescriptor fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open");
  return fd;
}

// Slots written by whichever thread gets there first land where they belong, and read back whole,
// the ring reused many times over.
TEST(SlottedFileTransfer, WritesAndReadsEverySlotInPlaceThroughASmallRing) {
  test::TempDirectory temp;
  const fs::path file = temp.path() / "slots";
  // In slots of 4,096 bytes this makes 245 slots, the last holding only 579 bytes, so both full
  // slots and a short tail are covered.
  const Bytes data = patterned(1'000'003);
  constexpr std::size_t kSlot = 4'096;
  {
    const FileDescriptor fd = openFile(file, O_WRONLY | O_CREAT | O_EXCL);
    Bytes ring(3 * kSlot);
    SlottedFileTransfer writer(fd.get(), SlottedFileTransfer::Direction::write, ring, kSlot, 0,
                               data.size());
    for (std::uint64_t k = 0; k < writer.slotCount(); ++k) {
      const std::size_t count = std::min<std::size_t>(kSlot, data.size() - k * kSlot);
      const auto room = writer.room(k);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(k * kSlot), count, room.begin());
      writer.submit(k, count);
    }
    // Waits for the outstanding writes, so the file is complete before it is opened again for
    // reading.
    writer.finish();
  }
  const FileDescriptor fd = openFile(file, O_RDONLY);
  Bytes ring(2 * kSlot + 100);  // not a multiple of the slot: only whole slots are used
  // The reader is told to expect one byte more than the file holds. The slot count stays 245, and
  // the last slot must come back with the 579 bytes there are.
  SlottedFileTransfer reader(fd.get(), SlottedFileTransfer::Direction::read, ring, kSlot, 0,
                             data.size() + 1);
  Bytes read;
  for (std::uint64_t k = 0; k < reader.slotCount(); ++k) {
    reader.release(k);
    const auto slot = reader.acquire(k);
    // The bytes are copied out before the next turn of the loop, because the ring has only two
    // places and this one will be filled again.
    read.insert(read.end(), slot.begin(), slot.end());
  }
  EXPECT_EQ(read, data);
}

// Writing to a descriptor opened read-only fails. The failure may surface in any of the calls,
// depending on when the write is tried, so the whole sequence for the ten slots stands inside the
// expectation.
TEST(SlottedFileTransfer, AWriteErrorReachesTheCaller) {
  test::TempDirectory temp;
  const fs::path file = temp.path() / "read-only";
  std::ofstream(file) << "x";
  const FileDescriptor fd = openFile(file, O_RDONLY);
  Bytes ring(2 * 4'096);
  SlottedFileTransfer writer(fd.get(), SlottedFileTransfer::Direction::write, ring, 4'096, 0, 40'960);
  EXPECT_THROW(
      {
        for (std::uint64_t k = 0; k < writer.slotCount(); ++k) {
          writer.room(k);
          writer.submit(k, 4'096);
        }
        writer.finish();
      },
      std::system_error);
}

// Sealing and opening long parts, whose files move on the helper thread, round trip; a part cut
// short while it streams ends in an error.
TEST(SlottedFileTransfer, LongPartsSealAndOpenWithTheFileOnAHelperThread) {
  test::TempDirectory temp;
  const crypto::SecureBytes key = crypto::randomKey();
  // One size is a single byte over 1 MiB, the other exactly the 8 MiB limit passed to
  // readBoundedPlaintextFile, which must still be accepted.
  for (const std::size_t size : {std::size_t{1'048'577}, std::size_t{8'388'608}}) {
    SCOPED_TRACE(size);
    const Bytes plain = patterned(size);
    const fs::path source = temp.path() / "plain.m4a";
    const fs::path sealed = temp.path() / ("part-" + std::to_string(size));
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    const SpoolPlaintextContents read = readBoundedPlaintextFile(source, 8'388'608);
    ASSERT_EQ(read.sha256, text::hexString(crypto::sha256(plain)));
    const EnvelopeBytes metadata = {'{', '}'};
    sealPartBytes(read.bytes, sealed, key, kNonce, metadata);
    Bytes opened;
    openPartFile(sealed, key, metadata, kNonce, static_cast<std::int64_t>(size),
                 [&](std::span<const std::uint8_t> chunk) { opened.insert(opened.end(), chunk.begin(), chunk.end()); });
    EXPECT_EQ(opened, plain);

    // The reader is built while the file is whole, so it is the later reading that has to notice
    // the missing bytes.
    PartEnvelopeReader reader(sealed, key, metadata, kNonce, static_cast<std::int64_t>(size));
    bool cut = false;
    EXPECT_THROW(reader.readChunks([&](std::span<const std::uint8_t>) {
                   // The file is cut once, from inside the delivery of a chunk, so the reader is
                   // already under way. The flag also proves afterwards that the truncation took
                   // place.
                   if (!cut) cut = ::truncate(sealed.c_str(), 100'000) == 0;
                 }),
                 SpoolError);
    EXPECT_TRUE(cut);
  }
}

}  // namespace
}  // namespace lw
