#pragma once

// The building blocks of the sealed part format "QMF2", byte for byte, and the reader of the
// older single-seal "QMF1" form that early builds wrote.
//
// A QMF2 file is a header (magic, version, the part's random nonce, the metadata length, the chunk
// size, the chunk count, then the metadata JSON in clear) followed by one record per 64 KiB chunk
// of plaintext: its length (4 bytes big-endian), its AES-256-GCM ciphertext and its 16-byte tag.
// Each chunk is sealed under a key derived for this part alone, with a nonce made of its index and
// the whole header, its index and its length as authenticated data, so chunks cannot be dropped,
// reordered or moved between parts, and the metadata cannot be altered.
//
// Failures are SpoolError cases, almost always envelopeMalformed; a platform read error is a
// std::system_error.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/Crypto.h"
#include "spool/SpoolCodec.h"
#include "spool/SpoolTrack.h"

namespace lw {

inline constexpr std::string_view kEnvelopeMagic = "QMF2";
inline constexpr std::string_view kLegacyEnvelopeMagic = "QMF1";
inline constexpr std::uint8_t kEnvelopeVersion = 2;
inline constexpr std::uint8_t kLegacyEnvelopeVersion = 1;
inline constexpr std::size_t kEnvelopeNonceBytes = 12;
inline constexpr std::size_t kEnvelopeHeaderPrefixBytes = 29;
inline constexpr std::size_t kEnvelopeMaximumMetadataBytes = 4'096;
inline constexpr std::int64_t kEnvelopeChunkBytes = 65'536;
inline constexpr std::int64_t kEnvelopeTagBytes = 16;
inline constexpr std::int64_t kEnvelopeMaximumPlaintextBytes = 8'388'608;
// One chunk and its tag: the most any single read of an envelope asks for.
inline constexpr std::int64_t kEnvelopeMaximumReadBytes = kEnvelopeChunkBytes + kEnvelopeTagBytes;
inline constexpr std::size_t kLegacyEnvelopeMinimumBytes = 37;
inline constexpr std::size_t kLegacyEnvelopeMaximumBytes = 8'392'741;

// The HKDF label of every part key. Every stored part depends on it: it can never change.
inline constexpr std::string_view kPartKeyLabel = "lumenwarden.qmf2.part-key.v1";
static_assert(kPartKeyLabel.size() == 28);

using EnvelopeBytes = std::vector<std::uint8_t>;
using ChunkNonce = std::array<std::uint8_t, kEnvelopeNonceBytes>;

// The part's metadata JSON: "codec" (with "bitrate_bps" only when the codec has one),
// "format_version" 1, "plaintext_length", "recording_id", "sequence", "track"; keys sorted, no
// white space, "/" unescaped, so equal inputs always give equal bytes. invalidManifest for an id
// that is not a spool identifier, a length outside 0 … 8 MiB or a sequence outside 0 … 2^53 − 1.
EnvelopeBytes makePartMetadata(std::string_view recordingID, SpoolTrack track,
                               std::int64_t sequence, const SpoolCodec& codec,
                               std::int64_t plaintextLength);

// The header: "QMF2", 0x02, nonce, metadata length, 65,536, chunk count, metadata.
// envelopeMalformed for more than 4,096 metadata bytes, a nonce that is not 12 bytes or a chunk
// count outside 1 … 2^32 − 1.
EnvelopeBytes makeEnvelopeHeader(std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> metadata, std::int64_t chunkCount);

// The number of chunks a plaintext of that length is cut into (1 for an empty part), or none
// outside 0 … 8 MiB.
std::optional<std::int64_t> envelopeChunkCount(std::int64_t plaintextLength);

// The plaintext length of chunk `index`: 65,536 except the last, which holds the rest.
// envelopeMalformed unless the count is the one the plaintext length gives and the index is in
// range.
std::int64_t expectedChunkLength(std::int64_t index, std::int64_t chunkCount,
                                 std::int64_t plaintextLength);

// The header followed by the index and the length, each 4 bytes big-endian (envelopeMalformed
// when either is outside 0 … 2^32 − 1).
EnvelopeBytes makeChunkAAD(std::span<const std::uint8_t> header, std::int64_t index,
                           std::int64_t length);

// Eight zero bytes and the index, 4 bytes big-endian (envelopeMalformed outside 0 … 2^32 − 1).
ChunkNonce makeChunkNonce(std::int64_t index);

// Reads until `count` bytes are there or the file ends; fewer only at the end. A count outside
// 0 … 65,552 is envelopeMalformed. The second form reads into `buffer` (its size is the count)
// and returns how many bytes arrived.
EnvelopeBytes readUpTo(int fd, std::int64_t count);
std::size_t readUpTo(int fd, std::span<std::uint8_t> buffer);
// The same without the bound: fills `buffer` unless the file ends first.
std::size_t readFully(int fd, std::span<std::uint8_t> buffer);

// The four bytes at `offset`, big-endian; none when they are not all inside `bytes`.
std::optional<std::uint32_t> readUInt32BigEndian(std::span<const std::uint8_t> bytes,
                                                 std::int64_t offset);

// The part's own AES-256 key: HKDF-SHA256 of the recording key, salted with the header nonce,
// with the label and the SHA-256 of the metadata as info.
crypto::SecureBytes derivePartKey(const crypto::SecureBytes& recordingKey,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> metadata);

// Opens a whole "QMF1" envelope, sealed in one piece under the recording key itself with the
// metadata as authenticated data. Checks, in order: size 37 … 8,392,741, magic and version
// (envelopeMalformed); the nonce (invalidNonce when the expected one is not 12 bytes,
// nonceMismatch); the metadata length (envelopeMalformed) and bytes (aadMismatch); the ciphertext
// length (envelopeMalformed); the tag (authenticationFailed).
EnvelopeBytes openLegacyEnvelope(std::span<const std::uint8_t> envelope,
                                 const crypto::SecureBytes& key,
                                 std::span<const std::uint8_t> expectedMetadata,
                                 std::span<const std::uint8_t> expectedNonce,
                                 std::optional<std::int64_t> expectedPlaintextLength);

}  // namespace lw
