/*
 * Covers the sealed form of a recording part, from its metadata, header and chunk rules to whole
 * files that are sealed, opened, damaged or cut short. Sealing splits the plaintext into 64 KiB
 * chunks, and each becomes a length field, ciphertext and a 16-byte tag, encrypted under a key
 * derived for that part. Opening checks the header against the caller's metadata, nonce and
 * length, then hands out chunks in order, each after its tag has been verified. The older
 * single-block form, sealing ahead of publication, a stored sample part and a search of memory for
 * the key are covered too.
 */
#include "spool/PartEnvelope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <csignal>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Text.h"
#include "spool/PartEnvelopeFile.h"
#include "spool/SpoolTestSupport.h"
#include "spool/SpoolValueRules.h"
#include "support/TempDirectory.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using Bytes = std::vector<std::uint8_t>;

const SpoolCodec kCodec{"m4a", "aac-lc", 16'000, 1, 32'000};
const std::array<std::uint8_t, 12> kNonce{0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                          0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
constexpr std::int64_t kEnvelopeEightMiB = 8'388'608;

// Makes a 32-byte key of consecutive values, so keys from different first bytes differ throughout
// and a test can name its key by one number.
crypto::SecureBytes keyFrom(std::uint8_t first) {
  crypto::SecureBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

std::string asText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The sequence number is part of the metadata. Passing 4 in place of the default 3 describes
// another part of the same recording and track.
Bytes metadataFor(std::int64_t plaintextLength, std::int64_t sequence = 3) {
  return makePartMetadata("rec-0001-abcdef", SpoolTrack::microphone, sequence, kCodec,
                          plaintextLength);
}

// Whether memory that a core dump of this process would hold contains any of the needles: every
// readable mapping the kernel is not told to leave out of dumps (VmFlags "dd", as the secure heap
// is), read through /proc/self/mem. The scan's own buffer is left out of dumps too, so that it
// never finds what it copied itself.
bool dumpableMemoryHolds(const std::vector<crypto::SecureBytes>& needles) {
  struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool readable = false;
    bool special = false;
    bool leftOutOfDumps = false;
  };
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      // The VmFlags line comes after the mapping it describes, so it applies to the last one
      // added. Padding with spaces lets "dd" match as a whole flag, even at the end of the line.
      if (!mappings.empty()) mappings.back().leftOutOfDumps = (" " + line + " ").find(" dd ") != std::string::npos;
      continue;
    }
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char permissions[5] = {};
    // A mapping's first line begins with a hexadecimal address range and its permissions. The
    // attribute lines that follow do not parse this way and are skipped.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, permissions) != 3) continue;
    // These kernel pages are no ordinary process memory. The missing closing bracket in "[vvar"
    // lets longer names with that beginning match as well.
    const bool special = line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos;
    mappings.push_back(Mapping{start, end, permissions[0] == 'r', special, false});
  }
  EXPECT_FALSE(mappings.empty());

  constexpr std::size_t kSlice = 1 << 20;
  // A 32-byte key can lie across two reads. Repeating the last 64 bytes puts it whole into the
  // next read, for which 31 would be just enough.
  constexpr std::size_t kOverlap = 64;
  void* buffer = ::mmap(nullptr, kSlice, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(buffer, MAP_FAILED);
  // Without this the buffer would itself be dumpable and could hold a key copied from elsewhere.
  EXPECT_EQ(::madvise(buffer, kSlice, MADV_DONTDUMP), 0);
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(memory, 0);
  bool found = false;
  for (const Mapping& mapping : mappings) {
    if (!mapping.readable || mapping.special || mapping.leftOutOfDumps) continue;
    for (std::uintptr_t at = mapping.start; at < mapping.end && !found;) {
      const std::size_t wanted = std::min<std::uintptr_t>(kSlice, mapping.end - at);
      const ssize_t got = ::pread(memory, buffer, wanted, static_cast<off_t>(at));
      if (got <= 0) break;  // a page the kernel will not read would not be dumped either
      for (const crypto::SecureBytes& needle : needles) {
        found = found || ::memmem(buffer, static_cast<std::size_t>(got), needle.data(), needle.size()) != nullptr;
      }
      const auto step = static_cast<std::uintptr_t>(got);
      // In a 2 MiB mapping the second read starts at 1,048,512, which is 64 bytes before the end
      // of the first. A read that reaches the mapping's end, or gives 64 bytes or fewer, moves on
      // by its full size.
      at += step > kOverlap && at + step < mapping.end ? step - kOverlap : step;
    }
  }
  ::close(memory);
  ::munmap(buffer, kSlice);
  return found;
}

// Adds up the fixed 29 header bytes, the metadata, and for each chunk a 4-byte length and a
// 16-byte tag. With 65,537 bytes in 2 chunks that is 29 + metadata + 8 + 65,537 + 32.
std::int64_t envelopeSize(std::size_t metadataLength, std::int64_t chunks, std::int64_t plaintext) {
  return 29 + static_cast<std::int64_t>(metadataLength) + 4 * chunks + plaintext + 16 * chunks;
}

TEST(PartEnvelope, MetadataIsCompactSortedAndTheSameForTheSameInputs) {
  const Bytes metadata = makePartMetadata("rec-0001-abcdef", SpoolTrack::system, 7, kCodec, 240'000);
  // The text is compared byte for byte, because the metadata is authenticated: another key order
  // or an added space would make an otherwise equal part fail to open.
  EXPECT_EQ(asText(metadata),
            R"({"codec":{"bitrate_bps":32000,"channels":1,"codec":"aac-lc","container":"m4a",)"
            R"("sample_rate_hz":16000},"format_version":1,"plaintext_length":240000,)"
            R"("recording_id":"rec-0001-abcdef","sequence":7,"track":"system"})");
  EXPECT_EQ(makePartMetadata("rec-0001-abcdef", SpoolTrack::system, 7, kCodec, 240'000), metadata);

  // A codec without a bit rate leaves the field out and does not write null.
  const SpoolCodec plain{"audio/mp4", "pcm", 8'000, 1, std::nullopt};
  EXPECT_EQ(asText(makePartMetadata("rec-0001-abcdef", SpoolTrack::microphone, 0, plain, 0)),
            R"({"codec":{"channels":1,"codec":"pcm","container":"audio/mp4",)"
            R"("sample_rate_hz":8000},"format_version":1,"plaintext_length":0,)"
            R"("recording_id":"rec-0001-abcdef","sequence":0,"track":"microphone"})");

  // The shortest id accepted here has 8 characters, and the sequence and length sit at their upper
  // limits.
  EXPECT_NO_THROW(makePartMetadata("rec-0001", SpoolTrack::system, kSpoolMaxInteger, kCodec, kEnvelopeEightMiB));
  // Each call breaks one rule by the smallest step: an id of 7 characters, a dot in the id, and a
  // sequence or length one below zero or one above its limit.
  const std::function<void()> refused[] = {
      [] { makePartMetadata("rec-001", SpoolTrack::system, 0, kCodec, 0); },
      [] { makePartMetadata("rec-0001.x", SpoolTrack::system, 0, kCodec, 0); },
      [] { makePartMetadata("rec-0001", SpoolTrack::system, -1, kCodec, 0); },
      [] { makePartMetadata("rec-0001", SpoolTrack::system, kSpoolMaxInteger + 1, kCodec, 0); },
      [] { makePartMetadata("rec-0001", SpoolTrack::system, 0, kCodec, -1); },
      [] { makePartMetadata("rec-0001", SpoolTrack::system, 0, kCodec, kEnvelopeEightMiB + 1); },
  };
  for (const auto& call : refused) EXPECT_EQ(spoolErrorOf(call), Code::invalidManifest);
}

TEST(PartEnvelope, ChunkArithmeticAtTheBoundaries) {
  struct Row {
    std::int64_t plaintext;
    std::int64_t chunks;
    std::int64_t lastChunk;
    std::int64_t ciphertext;
  };
  // An empty part still has one empty chunk, so its 16-byte tag proves that it is empty. At 65,536
  // bytes one full chunk is enough; one byte more makes a second chunk of length 1, and 8 MiB
  // fills exactly 128.
  const Row rows[] = {
      {0, 1, 0, 16},
      {1, 1, 1, 17},
      {65'536, 1, 65'536, 65'552},
      {65'537, 2, 1, 65'537 + 32},
      {kEnvelopeEightMiB, 128, 65'536, kEnvelopeEightMiB + 128 * 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plaintext);
    EXPECT_EQ(envelopeChunkCount(row.plaintext), row.chunks);
    // A chunk other than the last is always full, so the first one is short only when it is also
    // the last.
    EXPECT_EQ(expectedChunkLength(0, row.chunks, row.plaintext),
              row.chunks == 1 ? row.lastChunk : 65'536);
    EXPECT_EQ(expectedChunkLength(row.chunks - 1, row.chunks, row.plaintext), row.lastChunk);
    EXPECT_EQ(expectedCiphertextByteSize(row.plaintext, 2), row.ciphertext);
    // Indexes run from 0 to the count less one, so the count itself is already out of range.
    EXPECT_EQ(spoolErrorOf([&] { expectedChunkLength(row.chunks, row.chunks, row.plaintext); }),
              Code::envelopeMalformed);
    EXPECT_EQ(spoolErrorOf([&] { expectedChunkLength(-1, row.chunks, row.plaintext); }),
              Code::envelopeMalformed);
  }
  // Above 8 MiB these two functions give no value, while expectedChunkLength throws.
  EXPECT_EQ(envelopeChunkCount(kEnvelopeEightMiB + 1), std::nullopt);
  EXPECT_EQ(expectedCiphertextByteSize(kEnvelopeEightMiB + 1, 2), std::nullopt);
  // The count must fit the length: 65,536 bytes make one chunk, so a claim of two is refused.
  EXPECT_EQ(spoolErrorOf([] { expectedChunkLength(0, 2, 65'536); }), Code::envelopeMalformed);
  EXPECT_EQ(spoolErrorOf([] { expectedChunkLength(0, 1, 0); }), std::nullopt);
  // 129 chunks would be the right count for 8 MiB and one byte, so this shows that the length
  // limit holds by itself.
  EXPECT_EQ(spoolErrorOf([] { expectedChunkLength(0, 129, kEnvelopeEightMiB + 1); }),
            Code::envelopeMalformed);
}

TEST(PartEnvelope, HeaderChunkNonceAndAuthenticatedData) {
  // 4,096 bytes is the largest metadata a header takes; the first refused call below has one more.
  const Bytes metadata(4'096, '{');
  const Bytes header = makeEnvelopeHeader(kNonce, metadata, 128);
  ASSERT_EQ(header.size(), 29u + 4'096u);
  const Bytes prefix(header.begin(), header.begin() + 29);
  // The fixed part of the header: magic, version and the 12-byte nonce, then three big-endian
  // 32-bit numbers. Those are the metadata length 4,096 (00 00 10 00), the chunk size 65,536 (00
  // 01 00 00) and the chunk count 128. The metadata follows at byte 29.
  Bytes expected{'Q', 'M', 'F', '2', 2};
  expected.insert(expected.end(), kNonce.begin(), kNonce.end());
  for (std::uint8_t b : {0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 128}) expected.push_back(b);
  EXPECT_EQ(prefix, expected);
  EXPECT_EQ(readUInt32BigEndian(header, 25), 128u);

  const Bytes shortNonce(11, 0), longNonce(13, 0);
  // Counts, indexes and lengths are stored in 32 bits, so 2^32 must be refused and not wrapped
  // round to 0.
  const std::function<void()> refused[] = {
      [&] { makeEnvelopeHeader(kNonce, Bytes(4'097, '{'), 1); },
      [&] { makeEnvelopeHeader(shortNonce, metadata, 1); },
      [&] { makeEnvelopeHeader(longNonce, metadata, 1); },
      [&] { makeEnvelopeHeader(kNonce, metadata, 0); },
      [&] { makeEnvelopeHeader(kNonce, metadata, std::int64_t{1} << 32); },
      [&] { makeChunkNonce(std::int64_t{1} << 32); },
      [&] { makeChunkNonce(-1); },
      [&] { makeChunkAAD(header, std::int64_t{1} << 32, 0); },
      [&] { makeChunkAAD(header, 0, std::int64_t{1} << 32); },
  };
  for (const auto& call : refused) EXPECT_EQ(spoolErrorOf(call), Code::envelopeMalformed);
  // The largest 32-bit count still fits. The header writer checks the width of the field and not
  // the 128-chunk limit of a part.
  EXPECT_NO_THROW(makeEnvelopeHeader(kNonce, metadata, (std::int64_t{1} << 32) - 1));

  // The authenticated data is the whole header followed by the chunk's index and length, here 1
  // and 65,536. This ties a chunk to its part and its place, so moving it breaks its tag.
  const Bytes aad = makeChunkAAD(header, 1, 65'536);
  ASSERT_EQ(aad.size(), header.size() + 8);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), aad.begin()));
  EXPECT_EQ(Bytes(aad.end() - 8, aad.end()), (Bytes{0, 0, 0, 1, 0, 1, 0, 0}));

  // The chunk nonce is just the index in the last four of 12 bytes, so it repeats from part to
  // part. That is sound only because each part is encrypted under a key derived from its own nonce
  // and metadata.
  EXPECT_EQ(makeChunkNonce(0), ChunkNonce{});
  EXPECT_EQ(makeChunkNonce(0x01020304),
            (ChunkNonce{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}));
}

TEST(PartEnvelope, ReadUpToIsBoundedAndStopsAtTheEnd) {
  TempDirectory temp;
  const fs::path file = temp.path() / "data";
  // The file is longer than one read may be: 65,552 bytes, a full chunk with its tag, come first
  // and 4,448 remain.
  const Bytes contents = patternBytes(70'000);
  writeFileBytes(file, contents);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readUpTo(fd, 0).size(), 0u);
  EXPECT_EQ(readUpTo(fd, 65'552).size(), 65'552u);
  // A refused size must not move the file position; the next accepted read continues at byte
  // 65,552.
  EXPECT_EQ(spoolErrorOf([&] { readUpTo(fd, 65'553); }), Code::envelopeMalformed);
  EXPECT_EQ(spoolErrorOf([&] { readUpTo(fd, -1); }), Code::envelopeMalformed);
  EXPECT_EQ(readUpTo(fd, 65'552), Bytes(contents.begin() + 65'552, contents.end()));
  // At the end of the file a read gives no bytes and no error, so callers have to check the length
  // they got.
  EXPECT_EQ(readUpTo(fd, 10).size(), 0u);
  ::close(fd);

  const Bytes bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(readUInt32BigEndian(bytes, 1), 0x02030405u);
  // From offset 2 just three of the five bytes are left, too few for a 32-bit number.
  EXPECT_EQ(readUInt32BigEndian(bytes, 2), std::nullopt);
  EXPECT_EQ(readUInt32BigEndian(bytes, -1), std::nullopt);
}

TEST(PartEnvelope, LegacyEnvelopeOpensAndEachFaultHasItsError) {
  const crypto::SecureBytes key = keyFrom(0x40);
  const Bytes plaintext = patternBytes(1'000);
  const Bytes metadata = metadataFor(1'000);
  // The older form has a 21-byte header of magic, version, nonce and metadata length, and then one
  // block of ciphertext with one tag.
  const Bytes valid = sealLegacyEnvelope(key, kNonce, metadata, plaintext);
  const Bytes nonce(kNonce.begin(), kNonce.end());
  EXPECT_EQ(openLegacyEnvelope(valid, key, metadata, nonce, 1'000), plaintext);
  // Without an expected length the caller accepts whatever length the envelope holds.
  EXPECT_EQ(openLegacyEnvelope(valid, key, metadata, nonce, std::nullopt), plaintext);
  const Bytes empty = sealLegacyEnvelope(key, kNonce, {}, {});
  // The smallest legacy envelope: 21 header bytes and a 16-byte tag, with no metadata or
  // plaintext.
  ASSERT_EQ(empty.size(), 37u);
  EXPECT_EQ(openLegacyEnvelope(empty, key, {}, nonce, 0), Bytes{});

  struct Case {
    const char* name;
    // A case may alter the envelope or what the caller expects of it, since a mismatch can come
    // from either side.
    std::function<void(Bytes& envelope, Bytes& metadata, Bytes& nonce, std::int64_t& length)> change;
    Code expected;
  };
  // Most faults are found before decryption and have their own error; a bad tag or ciphertext
  // shows only as authenticationFailed. The length field ends at byte 20, so 0x10 and 1 in its
  // last two bytes make 4,097, one over the limit. With 0x0f there it stays below 4,096 but points
  // past the end of the envelope.
  const Case cases[] = {
      {"36 bytes", [&](Bytes& e, Bytes& m, Bytes&, std::int64_t& p) { e = Bytes(empty.begin(), empty.end() - 1); m = {}; p = 0; },
       Code::envelopeMalformed},
      {"version 2", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[4] = 2; }, Code::envelopeMalformed},
      {"QMF2 magic", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[3] = '2'; }, Code::envelopeMalformed},
      {"11-byte nonce expected", [](Bytes&, Bytes&, Bytes& n, std::int64_t&) { n.pop_back(); }, Code::invalidNonce},
      {"other nonce", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[9] ^= 1; }, Code::nonceMismatch},
      {"metadata length over 4,096", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[19] = 0x10; e[20] = 1; },
       Code::envelopeMalformed},
      {"metadata length past the end", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[19] = 0x0f; },
       Code::envelopeMalformed},
      {"one metadata byte", [](Bytes&, Bytes& m, Bytes&, std::int64_t&) { m[10] ^= 1; }, Code::aadMismatch},
      {"other plaintext length", [](Bytes&, Bytes&, Bytes&, std::int64_t& p) { p = 999; }, Code::envelopeMalformed},
      {"flipped tag", [](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e.back() ^= 1; }, Code::authenticationFailed},
      {"flipped ciphertext", [&](Bytes& e, Bytes&, Bytes&, std::int64_t&) { e[21 + metadata.size()] ^= 1; },
       Code::authenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one change cannot carry over into the next.
    Bytes envelope = valid, expectedMetadata = metadata, expectedNonce = nonce;
    std::int64_t length = 1'000;
    c.change(envelope, expectedMetadata, expectedNonce, length);
    EXPECT_EQ(spoolErrorOf([&] {
                openLegacyEnvelope(envelope, key, expectedMetadata, expectedNonce, length);
              }),
              c.expected);
  }
  // A wrong key gives the same error as a changed tag, because the tag is what reveals both.
  EXPECT_EQ(spoolErrorOf([&] { openLegacyEnvelope(valid, keyFrom(0x41), metadata, nonce, 1'000); }),
            Code::authenticationFailed);
}

// Holds the temporary folder and the seal and open helpers, which agree on key, nonce and
// metadata. A test that wants a mismatch passes another key or calls the file functions itself.
class PartEnvelopeFiles : public ::testing::Test {
 protected:
  // Writes the plaintext into a file and seals it; returns the envelope's path.
  fs::path seal(const Bytes& plaintext, const std::string& name,
                const crypto::SecureBytes& key = keyFrom(1)) {
    const fs::path source = temp_.path() / (name + ".m4a");
    writeFileBytes(source, plaintext);
    // Sealing refuses an existing destination, so a test that seals more than once must use
    // different names.
    const fs::path sealed = temp_.path() / (name + ".part");
    // The length and digest are given along with the file, and sealing checks the bytes it reads
    // against both.
    sealPartFile(source, sealed, key, kNonce, metadataFor(static_cast<std::int64_t>(plaintext.size())),
                 static_cast<std::int64_t>(plaintext.size()), text::hexString(crypto::sha256(plaintext)));
    return sealed;
  }

  // Opens an envelope with the test's key, nonce and metadata; every delivered chunk is kept.
  void open(const fs::path& file, std::int64_t plaintextLength, std::vector<Bytes>& chunks,
            const crypto::SecureBytes& key = keyFrom(1)) {
    openPartFile(file, key, metadataFor(plaintextLength), kNonce, plaintextLength,
                 [&](std::span<const std::uint8_t> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
  }

  fs::path path(const std::string& name) const { return temp_.path() / name; }

  TempDirectory temp_;
};

TEST_F(PartEnvelopeFiles, RoundTripsAtTheChunkBoundaries) {
  // Covers the empty part, the smallest one, a chunk exactly full, one byte over, and the largest
  // allowed.
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, std::int64_t{65'536},
                                  std::int64_t{65'537}, kEnvelopeEightMiB}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = patternBytes(static_cast<std::size_t>(size));
    const fs::path sealed = seal(plaintext, "part-" + std::to_string(size));
    const std::int64_t chunks = *envelopeChunkCount(size);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(sealed)),
              envelopeSize(metadataFor(size).size(), chunks, size));
    std::vector<Bytes> delivered;
    open(sealed, size, delivered);
    // Holds for the empty part as well: its single chunk is delivered with no bytes in it.
    ASSERT_EQ(static_cast<std::int64_t>(delivered.size()), chunks);
    Bytes joined;
    for (const Bytes& chunk : delivered) {
      EXPECT_LE(chunk.size(), 65'536u);
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, plaintext);
  }
}

// 8,395,293 bytes: more than a legacy part may have, which must not cap a QMF2 part.
TEST_F(PartEnvelopeFiles, TheLargestEnvelopeOpens) {
  const Bytes plaintext = patternBytes(static_cast<std::size_t>(kEnvelopeEightMiB));
  // These spaces are not JSON, which shows that sealing and opening treat metadata as plain bytes
  // to compare and authenticate.
  const Bytes metadata(4'096, ' ');
  writeFileBytes(path("largest.m4a"), plaintext);
  sealPartFile(path("largest.m4a"), path("largest.part"), keyFrom(1), kNonce, metadata, kEnvelopeEightMiB,
               text::hexString(crypto::sha256(plaintext)));
  // The sum is 29 + 4,096 for the header, 128 × 20 for lengths and tags, and 8,388,608 of
  // ciphertext.
  EXPECT_EQ(fs::file_size(path("largest.part")), 8'395'293u);
  std::int64_t received = 0;
  openPartFile(path("largest.part"), keyFrom(1), metadata, kNonce, kEnvelopeEightMiB,
               [&](std::span<const std::uint8_t> chunk) { received += static_cast<std::int64_t>(chunk.size()); });
  EXPECT_EQ(received, kEnvelopeEightMiB);
}

TEST_F(PartEnvelopeFiles, MoreThanEightMiBIsRefusedBeforeAnyFileIsMade) {
  const Bytes plaintext(static_cast<std::size_t>(kEnvelopeEightMiB) + 1, 0);
  writeFileBytes(path("big.m4a"), plaintext);
  // The metadata states length 0 because building it for the real length would throw first, with
  // invalidManifest, and sealing would not be reached.
  EXPECT_EQ(spoolErrorOf([&] {
              sealPartFile(path("big.m4a"), path("big.part"), keyFrom(1), kNonce, metadataFor(0),
                           kEnvelopeEightMiB + 1, std::string(64, '0'));
            }),
            Code::envelopeMalformed);
  EXPECT_FALSE(fs::exists(path("big.part")));
}

TEST_F(PartEnvelopeFiles, TamperingIsRefusedAndNoFailedChunkIsHandedOut) {
  // Three full chunks and a short one, and forty and a short one.
  for (const std::int64_t kSize : {std::int64_t{3 * 65'536 + 100}, std::int64_t{40 * 65'536 + 100}}) {
  SCOPED_TRACE(kSize);
  const Bytes plaintext = patternBytes(static_cast<std::size_t>(kSize));
  const Bytes original = readFileBytes(seal(plaintext, "original-" + std::to_string(kSize)));
  const std::size_t headerSize = 29 + metadataFor(kSize).size();
  // A full chunk takes 65,556 bytes on disk. The short last chunk comes after the full ones, so
  // record(i) gives the start of any chunk's length field.
  constexpr std::size_t kRecord = 4 + 65'536 + 16;
  const auto record = [&](std::size_t index) { return headerSize + index * kRecord; };
  // In a long part, chunks the helper opens (odd) and ones the reading thread opens (even).
  const std::size_t middle = static_cast<std::size_t>(kSize / 65'536 / 2) | 1;

  // chunksHandedOut is how many chunks the consumer must have received before the error, so both a
  // leaked bad chunk and a withheld good one fail the test.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    Code expected;
    std::size_t chunksHandedOut;
  };
  // A fault in chunk n still lets chunks 0 to n - 1 out, whereas header faults and a wrong file
  // size are found before the first chunk. record(n + 1) - 1 is the last tag byte of chunk n.
  // Flipping a bit in byte 2 of a length field turns 65,536 into 65,792, which no longer fits the
  // chunk's place.
  const Case cases[] = {
      {"chunks 0 and 1 swapped",
       [&](Bytes& b) {
         // Both records are full and equally long, so the swapped file still has a valid layout.
         // The index in the authenticated data is what gives the swap away, at the very first
         // chunk.
         std::swap_ranges(b.begin() + record(0), b.begin() + record(1), b.begin() + record(1));
       },
       Code::authenticationFailed, 0},
      {"ciphertext of chunk 1 changed", [&](Bytes& b) { b[record(1) + 100] ^= 1; },
       Code::authenticationFailed, 1},
      {"tag of chunk 2 changed", [&](Bytes& b) { b[record(3) - 1] ^= 1; }, Code::authenticationFailed, 2},
      {"ciphertext of an odd middle chunk changed", [&](Bytes& b) { b[record(middle) + 50] ^= 1; },
       Code::authenticationFailed, middle},
      {"tag of the even chunk after it changed", [&](Bytes& b) { b[record(middle + 2) - 1] ^= 1; },
       Code::authenticationFailed, middle + 1},
      {"length field of an odd middle chunk changed", [&](Bytes& b) { b[record(middle) + 2] ^= 1; },
       Code::envelopeMalformed, middle},
      {"length field of chunk 1 changed", [&](Bytes& b) { b[record(1) + 3] = 0xff; b[record(1) + 1] = 0; },
       Code::envelopeMalformed, 1},
      {"truncated by a byte", [](Bytes& b) { b.pop_back(); }, Code::envelopeMalformed, 0},
      {"extended by a byte", [](Bytes& b) { b.push_back(0); }, Code::envelopeMalformed, 0},
      {"metadata byte changed", [](Bytes& b) { b[29 + 40] ^= 1; }, Code::aadMismatch, 0},
      {"nonce byte changed", [](Bytes& b) { b[5] ^= 1; }, Code::nonceMismatch, 0},
      {"magic of the legacy form", [](Bytes& b) { b[3] = '1'; }, Code::envelopeMalformed, 0},
      {"version byte changed", [](Bytes& b) { b[4] = 3; }, Code::envelopeMalformed, 0},
      {"metadata length changed", [](Bytes& b) { b[20] ^= 1; }, Code::envelopeMalformed, 0},
      {"chunk size changed", [](Bytes& b) { b[22] = 2; }, Code::envelopeMalformed, 0},
      {"chunk count changed", [](Bytes& b) { b[28] ^= 1; }, Code::envelopeMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = original;
    c.change(bytes);
    const fs::path tampered = path("tampered.part");
    fs::remove(tampered);
    writeFileBytes(tampered, bytes);
    std::vector<Bytes> delivered;
    EXPECT_EQ(spoolErrorOf([&] { open(tampered, kSize, delivered); }), c.expected);
    ASSERT_EQ(delivered.size(), c.chunksHandedOut);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      // Compares each chunk at its own offset, so chunks delivered out of order would be noticed
      // as well.
      EXPECT_TRUE(std::equal(delivered[i].begin(), delivered[i].end(), plaintext.begin() + i * 65'536));
    }
  }

  // The untouched file read as another part, or under another key.
  const fs::path good = path("original-" + std::to_string(kSize) + ".part");
  std::vector<Bytes> delivered;
  // Sequence 4 asks for a neighbouring part. The stored metadata differs, and that is found before
  // any key is used on a chunk.
  EXPECT_EQ(spoolErrorOf([&] {
              openPartFile(good, keyFrom(1), metadataFor(kSize, 4), kNonce, kSize, [](auto) {});
            }),
            Code::aadMismatch);
  EXPECT_EQ(spoolErrorOf([&] { open(good, kSize, delivered, keyFrom(2)); }),
            Code::authenticationFailed);
  // With the wrong key even the first chunk fails its tag, so nothing reaches the consumer.
  EXPECT_TRUE(delivered.empty());
  }
}

// Another process may shorten a part while an upload streams it: the read ends in an error, with
// only whole, authenticated chunks handed out before it, and never reads beyond the file.
TEST_F(PartEnvelopeFiles, APartShortenedWhileItIsReadEndsInAnError) {
  for (const std::int64_t size : {std::int64_t{3 * 65'536}, std::int64_t{40 * 65'536 + 7}}) {
    const Bytes plaintext = patternBytes(static_cast<std::size_t>(size));
    const fs::path sealed = seal(plaintext, "shortened-" + std::to_string(size));
    const auto fullSize = static_cast<std::int64_t>(fs::file_size(sealed));
    // The lengths kept are nothing, a cut inside the metadata, half the file, and all but the last
    // byte of the final tag.
    for (const std::int64_t kept : {std::int64_t{0}, std::int64_t{200}, fullSize / 2, fullSize - 1}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, shortened to " + std::to_string(kept));
      const fs::path copy = path("reading.part");
      fs::remove(copy);
      fs::copy_file(sealed, copy);
      // The reader is opened on the whole file, so its first checks pass and the shortening is met
      // while chunks are being read.
      PartEnvelopeReader reader(copy, keyFrom(1), metadataFor(size), kNonce, size);
      Bytes joined;
      EXPECT_EQ(spoolErrorOf([&] {
                  reader.readChunks([&](std::span<const std::uint8_t> chunk) {
                    // Nothing has been collected during the first call, so the file is cut exactly
                    // once, after one chunk has been authenticated.
                    if (joined.empty()) {
                      ASSERT_EQ(::truncate(copy.c_str(), kept), 0);
                    }
                    joined.insert(joined.end(), chunk.begin(), chunk.end());
                  });
                }),
                Code::envelopeMalformed);
      // What did arrive must be an unaltered beginning of the plaintext, however many chunks that
      // is.
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), plaintext.begin()));
    }
  }
}

TEST_F(PartEnvelopeFiles, ANonceGivesEachPartItsOwnKeyAndCiphertext) {
  const Bytes plaintext = patternBytes(1'000);
  const Bytes metadata = metadataFor(1'000);
  std::array<std::uint8_t, 12> otherNonce = kNonce;
  // A single changed bit in the nonce must be enough to give another key.
  otherNonce[0] ^= 1;
  EXPECT_FALSE(derivePartKey(keyFrom(1), kNonce, metadata) == derivePartKey(keyFrom(1), otherNonce, metadata));
  // The metadata enters the derivation too, so two parts that shared a nonce by accident would
  // still have different keys.
  EXPECT_FALSE(derivePartKey(keyFrom(1), kNonce, metadata) ==
               derivePartKey(keyFrom(1), kNonce, metadataFor(1'000, 4)));

  writeFileBytes(path("plain.m4a"), plaintext);
  const std::string digest = text::hexString(crypto::sha256(plaintext));
  sealPartFile(path("plain.m4a"), path("a.part"), keyFrom(1), kNonce, metadata, 1'000, digest);
  sealPartFile(path("plain.m4a"), path("b.part"), keyFrom(1), otherNonce, metadata, 1'000, digest);
  const Bytes a = readFileBytes(path("a.part")), b = readFileBytes(path("b.part"));
  // The comparison starts after the header, because the headers hold the nonces and would differ
  // anyway.
  const std::size_t header = 29 + metadata.size();
  EXPECT_FALSE(std::equal(a.begin() + header, a.end(), b.begin() + header));
}

TEST_F(PartEnvelopeFiles, SealingRefusesAChangedPlaintextOrAnUnsafeFileAndLeavesNothing) {
  const Bytes plaintext = patternBytes(100'000);
  writeFileBytes(path("plain.m4a"), plaintext);
  const std::string digest = text::hexString(crypto::sha256(plaintext));
  ::mkfifo(path("fifo.m4a").c_str(), 0600);
  // The link leads to the very file that seals without trouble by its own name, so the link alone
  // causes the refusal.
  fs::create_symlink(path("plain.m4a"), path("link.m4a"));
  writeFileBytes(path("existing.part"), {1, 2, 3});
  const Bytes shortNonce(11, 0);

  struct Case {
    const char* name;
    std::function<void()> call;
    Code expected;
    const char* destination;
  };
  // Each call has one thing wrong. With a digest of 64 times 'a' the file is read but does not
  // match, so a destination already begun has to be removed again. No writer ever opens the FIFO,
  // so an ordinary blocking open would hang here and not fail. Replacing the first digest
  // character with "A" tests the rule that the hex must be lower case.
  const Case cases[] = {
      {"changed since hashed",
       [&] { sealPartFile(path("plain.m4a"), path("a.part"), keyFrom(1), kNonce, metadataFor(100'000), 100'000,
                          std::string(64, 'a')); },
       Code::authenticationFailed, "a.part"},
      {"other length",
       [&] { sealPartFile(path("plain.m4a"), path("b.part"), keyFrom(1), kNonce, metadataFor(99'999), 99'999, digest); },
       Code::envelopeMalformed, "b.part"},
      {"a FIFO",
       [&] { sealPartFile(path("fifo.m4a"), path("c.part"), keyFrom(1), kNonce, metadataFor(0), 0, digest); },
       Code::envelopeMalformed, "c.part"},
      {"a link", [&] { sealPartFile(path("link.m4a"), path("d.part"), keyFrom(1), kNonce, metadataFor(100'000),
                                    100'000, digest); },
       Code::unsafeLayout, "d.part"},
      {"digest not lower-case hex",
       [&] { sealPartFile(path("plain.m4a"), path("e.part"), keyFrom(1), kNonce, metadataFor(100'000), 100'000,
                          text::hexString(crypto::sha256(plaintext)).replace(0, 1, "A")); },
       Code::envelopeMalformed, "e.part"},
      {"11-byte nonce",
       [&] { sealPartFile(path("plain.m4a"), path("f.part"), keyFrom(1), shortNonce, metadataFor(100'000),
                          100'000, digest); },
       Code::envelopeMalformed, "f.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spoolErrorOf(c.call), c.expected);
    // Asks about the name itself and not a link's target, so even a dangling link left behind
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(c.destination))));
  }
  // An existing destination is neither overwritten nor removed in the clean-up after the failure,
  // and the source stays as it was.
  EXPECT_EQ(spoolErrorOf([&] {
              sealPartFile(path("plain.m4a"), path("existing.part"), keyFrom(1), kNonce,
                           metadataFor(100'000), 100'000, digest);
            }),
            Code::unsafeLayout);
  EXPECT_EQ(readFileBytes(path("existing.part")), (Bytes{1, 2, 3}));
  EXPECT_EQ(readFileBytes(path("plain.m4a")), plaintext);

  struct stat status {};
  ASSERT_EQ(::stat(seal(plaintext, "sealed").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PartEnvelopeFiles, APartSealedAheadShowsOnlyOncePublishedAndThenAsIfSealedByName) {
  fs::create_directory(path("track"));
  // Directory order is unspecified, so the lists compared below hold at most one name.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("track"))) names.push_back(entry.path().filename().string());
    return names;
  };
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{65'537}, std::int64_t{3 * 1'048'576 + 5}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = patternBytes(static_cast<std::size_t>(size));
    const std::string name = "part-" + std::to_string(size);
    // Sealed by name outside the track folder, to give the bytes for comparison without adding an
    // entry there.
    const fs::path byName = seal(plaintext, name);
    {
      // Destroyed without being published: the check for an empty folder below covers this object
      // too.
      UnpublishedSealedPart dropped(plaintext, path("track"), keyFrom(1), kNonce, metadataFor(size));
    }
    // This umask takes away the owner's write permission: a file created with 0600 would end up as
    // 0400. The 0600 found after publishing therefore has to be set explicitly. The old umask is
    // put back before publishing.
    const mode_t umask = ::umask(0277);
    UnpublishedSealedPart ahead(plaintext, path("track"), keyFrom(1), kNonce, metadataFor(size));
    ::umask(umask);
    EXPECT_TRUE(entries().empty());
    ahead.publish(path("track") / (name + ".tmp"));
    // Publishing makes exactly the requested name appear, with no helper file next to it.
    EXPECT_EQ(entries(), std::vector<std::string>{name + ".tmp"});
    // The same key, nonce and metadata make the same envelope.
    EXPECT_EQ(readFileBytes(path("track") / (name + ".tmp")), readFileBytes(byName));
    struct stat status {};
    ASSERT_EQ(::stat((path("track") / (name + ".tmp")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    fs::remove(path("track") / (name + ".tmp"));
  }

  // A write that fails ahead leaves the sealing to the publication, by name.
  {
    const Bytes plaintext = patternBytes(200'000);
    const fs::path byName = seal(plaintext, "refused-ahead");
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that the code can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit is lowered; the hard limit stays, so the earlier value can be restored.
    // The envelope needs over 200,000 bytes and so cannot be written under it.
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The failed write must not escape the constructor. The object keeps what it needs to seal
    // later.
    UnpublishedSealedPart deferred(plaintext, path("track"), keyFrom(1), kNonce, metadataFor(200'000));
    // Put back before publishing, which now has to write the whole envelope.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(entries().empty());
    deferred.publish(path("track") / "deferred.tmp");
    EXPECT_EQ(readFileBytes(path("track") / "deferred.tmp"), readFileBytes(byName));
    fs::remove(path("track") / "deferred.tmp");
  }

  // A name already taken is never replaced, and nothing else is left.
  writeFileBytes(path("track") / "taken.tmp", {1, 2, 3});
  const Bytes plaintext = patternBytes(100'000);
  // Sealing ahead knows nothing of the final name, so a name already taken is discovered at
  // publication.
  UnpublishedSealedPart refused(plaintext, path("track"), keyFrom(1), kNonce, metadataFor(100'000));
  EXPECT_EQ(spoolErrorOf([&] { refused.publish(path("track") / "taken.tmp"); }), Code::unsafeLayout);
  EXPECT_EQ(readFileBytes(path("track") / "taken.tmp"), (Bytes{1, 2, 3}));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.tmp"});
}

TEST_F(PartEnvelopeFiles, TheReaderRefusesWhatIsNotARegularFile) {
  const fs::path sealed = seal(patternBytes(10), "sealed");
  fs::create_symlink(sealed, path("link.part"));
  fs::create_directory(path("folder.part"));
  std::vector<Bytes> delivered;
  // A missing file, a link to a valid part and a folder give the same error, so a caller cannot
  // tell them apart by the code.
  for (const char* name : {"missing.part", "link.part", "folder.part"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(spoolErrorOf([&] { open(path(name), 10, delivered); }), Code::unsafeLayout);
  }
}

TEST_F(PartEnvelopeFiles, AConsumerErrorStopsTheReadAndPassesThrough) {
  // A short part and a long one.
  for (const std::int64_t size : {std::int64_t{3 * 65'536}, std::int64_t{40 * 65'536}}) {
    SCOPED_TRACE(size);
    const fs::path sealed = seal(patternBytes(static_cast<std::size_t>(size)), "part-" + std::to_string(size));
    int calls = 0;
    EXPECT_THROW(openPartFile(sealed, keyFrom(1), metadataFor(size), kNonce, size,
                              [&](std::span<const std::uint8_t>) {
                                // Throws from the second chunk, when reading is well under way.
                                // The exception must arrive with its own type, not as a
                                // SpoolError.
                                if (++calls == 2) throw std::runtime_error("upload cancelled");
                              }),
                 std::runtime_error);
    // After the exception no further chunk is handed out, even where more had been read ahead.
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(PartEnvelopeFiles, AnOpenedReaderStreamsEvenAfterTheNameIsGone) {
  const Bytes plaintext = patternBytes(70'000);
  const fs::path sealed = seal(plaintext, "kept");
  // The reader opens the file here and keeps it open. On POSIX systems an open file stays readable
  // after its name is removed.
  PartEnvelopeReader reader(sealed, keyFrom(1), metadataFor(70'000), kNonce, 70'000);
  fs::remove(sealed);
  Bytes joined;
  reader.readChunks([&](std::span<const std::uint8_t> chunk) { joined.insert(joined.end(), chunk.begin(), chunk.end()); });
  EXPECT_EQ(joined, plaintext);
}

TEST_F(PartEnvelopeFiles, APulledReadStartsOverWithoutReopeningAndStillChecksEveryChunk) {
  // Gives chunks of 65,536, 65,536 and 18,928 bytes, enough to stop both midway and in the short
  // last one.
  const Bytes plaintext = patternBytes(150'000);
  const fs::path sealed = seal(plaintext, "pulled");
  PartEnvelopeReader reader(sealed, keyFrom(1), metadataFor(150'000), kNonce, 150'000);
  // The name goes: a pass after the first can only come from the file the reader holds.
  fs::remove(sealed);
  // Pulls until nextChunk gives no value, which marks the end of the part.
  auto pullAll = [&] {
    Bytes joined;
    while (const auto chunk = reader.nextChunk()) joined.insert(joined.end(), chunk->begin(), chunk->end());
    return joined;
  };
  // Started over at the first chunk, mid-way and after the end alike.
  EXPECT_EQ(pullAll(), plaintext);
  // Asking again after the end gives no value once more; it neither fails nor starts over by
  // itself.
  EXPECT_FALSE(reader.nextChunk());
  reader.rewind();
  // Takes a single chunk before rewinding, so the following pass must forget that position.
  ASSERT_TRUE(reader.nextChunk());
  reader.rewind();
  EXPECT_EQ(pullAll(), plaintext);

  // A chunk changed on disk after the open fails the pass that reaches it, and the next one too.
  const fs::path tampered = seal(plaintext, "tampered");
  // Opened while the file is still intact, so the change below can be found only when the chunk
  // itself is read.
  PartEnvelopeReader changed(tampered, keyFrom(1), metadataFor(150'000), kNonce, 150'000);
  {
    std::fstream file(tampered, std::ios::in | std::ios::out | std::ios::binary);
    // 100 bytes before the end lies in the last chunk's ciphertext, ahead of its 16-byte tag.
    const auto place = static_cast<std::streamoff>(fs::file_size(tampered)) - 100;
    file.seekg(place);
    const int original = file.get();
    // Reading the byte moved the position on. Seeking back puts the change in the same place, and
    // a file stream needs a seek between a read and a write anyway.
    file.seekp(place);
    file.put(static_cast<char>(original ^ 0x01));
  }
  ASSERT_TRUE(changed.nextChunk());
  ASSERT_TRUE(changed.nextChunk());
  EXPECT_EQ(spoolErrorOf([&] { changed.nextChunk(); }), Code::authenticationFailed);
  // Rewinding clears the position but not the damage: two chunks open again and the third fails
  // again.
  changed.rewind();
  ASSERT_TRUE(changed.nextChunk());
  ASSERT_TRUE(changed.nextChunk());
  EXPECT_EQ(spoolErrorOf([&] { changed.nextChunk(); }), Code::authenticationFailed);
}

// A part sealed once, with a fixed recording key and nonce, and kept in the repository. It must
// open for as long as stored recordings exist, and sealing the same input again must give the
// same bytes.
TEST_F(PartEnvelopeFiles, TheFrozenPartStillOpensAndMatchesTheFormat) {
  constexpr std::int64_t kSize = 65'537;
  const fs::path frozen = fs::path(LW_SPOOL_TEST_DATA) / "frozen-part.qmf2";
  const Bytes bytes = readFileBytes(frozen);
  const Bytes metadata = metadataFor(kSize);
  // 65,537 bytes make two chunks, the second with a single byte, so the sample covers both a full
  // and a short record.
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), envelopeSize(metadata.size(), 2, kSize));

  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 29 + metadata.size()),
            makeEnvelopeHeader(kNonce, metadata, 2));
  // The second record starts after the header and one full record of length field, ciphertext and
  // tag.
  const std::size_t second = 29 + metadata.size() + 4 + 65'536 + 16;
  EXPECT_EQ(readUInt32BigEndian(bytes, 29 + static_cast<std::int64_t>(metadata.size())), 65'536u);
  EXPECT_EQ(readUInt32BigEndian(bytes, static_cast<std::int64_t>(second)), 1u);
  // Pins the stored file itself, so that replacing it together with a changed format does not go
  // unnoticed.
  EXPECT_EQ(text::hexString(crypto::sha256(bytes)),
            "08e18359bc2e8452e6cb571f72d232a2b0bf31fb939886e07622c25146c6eb62");

  std::vector<Bytes> delivered;
  // This part was sealed under the key starting at 0xa0, not the fixture's usual one.
  open(frozen, kSize, delivered, keyFrom(0xa0));
  ASSERT_EQ(delivered.size(), 2u);
  Bytes joined = delivered[0];
  joined.insert(joined.end(), delivered[1].begin(), delivered[1].end());
  EXPECT_EQ(joined, patternBytes(kSize, 2026));

  // Sealing has no randomness of its own once key and nonce are given, so a changed byte here
  // means that the format has changed.
  EXPECT_EQ(readFileBytes(seal(patternBytes(kSize, 2026), "again", keyFrom(0xa0))), bytes);
}

// A core dump taken while a part is read must not hold the part's key: neither the key nor the
// AES key schedule (which begins with it) lies in memory a dump would hold, mid-stream or after.
TEST_F(PartEnvelopeFiles, NoCoreDumpTakenMidStreamHoldsThePartKey) {
  constexpr std::int64_t size = 3 * 65'536;
  const fs::path sealed = seal(patternBytes(static_cast<std::size_t>(size)), "part");
  std::vector<crypto::SecureBytes> partKey;
  // Derives the same key the reader will use, so the search has the exact bytes to look for.
  partKey.push_back(derivePartKey(keyFrom(1), kNonce, metadataFor(size)));
  // The copy being searched for must lie outside dumpable memory itself, or the search would find
  // it and fail for the wrong reason.
  ASSERT_TRUE(crypto::isInSecureHeap(partKey[0].data()));
  // A key schedule without AES instructions holds the key as 32-bit words in the CPU's order.
  partKey.push_back(partKey[0]);
  // Reverses the bytes within each 4-byte word, which is how a little-endian CPU stores a key
  // loaded as big-endian words.
  for (std::size_t word = 0; word < partKey[1].size(); word += 4) std::reverse(partKey[1].data() + word, partKey[1].data() + word + 4);
  // Checked before reading, so that a copy left behind by sealing or by the derivation above is
  // not blamed on the reader.
  ASSERT_FALSE(dumpableMemoryHolds(partKey));

  int chunks = 0;
  bool heldMidStream = false;
  openPartFile(sealed, keyFrom(1), metadataFor(size), kNonce, size, [&](std::span<const std::uint8_t>) {
    // The second of three chunks: the cipher is set up and still needed, which is when a stray
    // copy of the key is most likely to exist.
    if (++chunks == 2) heldMidStream = dumpableMemoryHolds(partKey);
  });
  EXPECT_EQ(chunks, 3);
  EXPECT_FALSE(heldMidStream);
  // Searches again after the read has finished, in case memory that was released still holds the
  // key.
  EXPECT_FALSE(dumpableMemoryHolds(partKey));
}

}  // namespace
}  // namespace lw::test
