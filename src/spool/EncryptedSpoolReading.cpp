// Reading stored parts back: verification against the manifest, the record an upload starts
// from, and the decrypted stream an upload sends.

#include <memory>

#include "core/Text.h"
#include "spool/EncryptedSpool.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// What only a legacy part is read whole against: 8 MiB and a little room for its header. A QMF2
// part can be larger (up to 8,395,293 bytes); its reader checks the exact size from the format.
constexpr std::int64_t kLegacyPartReadLimit = spool_layout::kStoredPartReadLimit;

// The noreturn mark lets a function that returns a value, such as recordingPartLocked, end in a
// call to fail.
[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

// Nonce text that does not decode counts as a bad manifest, not as a failed authentication: the
// fault lies in the record, before the part file is looked at.
SpoolNonce partNonce(const SpoolPart& part) {
  const auto nonce = decodeNonceBase64(part.cipher.nonceB64);
  if (!nonce) fail(SpoolError::Case::invalidManifest);
  return *nonce;
}

// A part's own codec takes precedence and the manifest's is the fallback; with neither, the
// metadata cannot be built. Recording, track, sequence, codec and size all go into it, so the
// stored file is opened against the exact place and shape its record claims.
EnvelopeBytes partMetadata(std::string_view recordingID, const SpoolPart& part,
                           const std::optional<SpoolCodec>& manifestCodec) {
  const std::optional<SpoolCodec>& codec = part.codec ? part.codec : manifestCodec;
  if (!codec) fail(SpoolError::Case::invalidManifest);
  return makePartMetadata(recordingID, part.track, part.sequence, *codec, part.byteSize);
}

fs::path partFilePath(const fs::path& folder, const SpoolPart& part) {
  return folder / spool_layout::trackFolderName(part.track) /
         spool_layout::partFileName(part.sequence);
}

}  // namespace

void EncryptedSpool::verifyStoredPart(const fs::path& partFile, const SpoolPart& record,
                                      std::string_view recordingID,
                                      const std::optional<SpoolCodec>& manifestCodec) {
  withRecordingKeys([&](const OperationLock& guard) {
    verifyStoredPartLocked(guard, partFile, record, recordingID, manifestCodec);
  });
}

// The nonce and metadata come first, so a broken record fails before the file is opened. Version 2
// is checked while streaming, version 1 after being read whole, and another version is refused as
// a bad manifest. Opening the envelope is not enough: the plaintext must also match the hash in
// the record.
void EncryptedSpool::verifyStoredPartLocked(const OperationLock& guard, const fs::path& partFile,
                                            const SpoolPart& record, std::string_view recordingID,
                                            const std::optional<SpoolCodec>& manifestCodec) {
  const SpoolNonce nonce = partNonce(record);
  const EnvelopeBytes metadata = partMetadata(recordingID, record, manifestCodec);
  if (record.cipher.envelopeVersion == 2) {
    crypto::Sha256 hasher;
    std::int64_t count = 0;
    const crypto::SecureBytes& key = recordingKeyLocked(guard, recordingID);
    // Each chunk is hashed and counted as it arrives, so a large part is never collected in memory
    // here.
    openPartFile(partFile, key, metadata, nonce, record.byteSize,
                 [&](std::span<const std::uint8_t> chunk) {
                   hasher.update(chunk);
                   count += static_cast<std::int64_t>(chunk.size());
                 });
    // The hash is compared as text, so the record must hold it in the form hexString writes.
    if (count != record.byteSize || text::hexString(hasher.finish()) != record.plaintextSHA256) {
      fail(SpoolError::Case::authenticationFailed);
    }
  } else if (record.cipher.envelopeVersion == 1) {
    const auto file = readBoundedRegularFile(partFile, kLegacyPartReadLimit);
    const crypto::SecureBytes& key = recordingKeyLocked(guard, recordingID);
    const EnvelopeBytes plaintext =
        openLegacyEnvelope(file.bytes, key, metadata, nonce, record.byteSize);
    // The whole file length is checked too, so extra bytes fail even when the plaintext hash
    // matches. With 100 bytes of metadata and a ciphertextByteSize of 1000, the file must be
    // exactly 21 + 100 + 1000 = 1121 bytes.
    const auto expectedSize = static_cast<std::int64_t>(21 + metadata.size()) +
                              record.cipher.ciphertextByteSize;
    if (text::hexString(crypto::sha256(plaintext)) != record.plaintextSHA256 ||
        static_cast<std::int64_t>(file.bytes.size()) != expectedSize) {
      fail(SpoolError::Case::authenticationFailed);
    }
  } else {
    fail(SpoolError::Case::invalidManifest);
  }
}

// Returns the folder and fills manifest and part for the caller. The manifest is overwritten
// before the search, so after a throw it may be changed while part is not.
fs::path EncryptedSpool::recordingPartLocked(const OperationLock& guard,
                                             std::string_view recordingID, SpoolTrack track,
                                             std::int64_t sequence, SpoolManifest& manifest,
                                             SpoolPart& part) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  manifest = readManifest(folder);
  for (const auto& candidate : manifest.parts) {
    if (candidate.track == track && candidate.sequence == sequence) {
      part = candidate;
      return folder;
    }
  }
  fail(SpoolError::Case::invalidManifest);
}

// Takes the plain lock because it needs no key: only the manifest is read, and the part file is
// not opened. Version 1 gets its own error case, so a caller can tell an old part from a corrupt
// record.
SpoolPart EncryptedSpool::partForUpload(std::string_view recordingID, SpoolTrack track,
                                        std::int64_t sequence) {
  const auto guard = lock();
  SpoolManifest manifest;
  SpoolPart part;
  recordingPartLocked(guard, recordingID, track, sequence, manifest, part);
  if (part.cipher.envelopeVersion == 1) fail(SpoolError::Case::legacyQMF1UploadNotSupported);
  if (part.cipher.envelopeVersion != 2) fail(SpoolError::Case::invalidManifest);
  return part;
}

std::unique_ptr<PartEnvelopeReader> EncryptedSpool::openDecryptedPart(std::string_view recordingID,
                                                                      SpoolTrack track, std::int64_t sequence) {
  return withRecordingKeys([&](const OperationLock& guard) {
    SpoolManifest manifest;
    SpoolPart part;
    const fs::path folder = recordingPartLocked(guard, recordingID, track, sequence, manifest, part);
    // Stricter than partMetadata: a codec on the part alone is not enough here, the manifest must
    // have one as well.
    if (!manifest.codec || part.cipher.envelopeVersion != 2) {
      fail(SpoolError::Case::invalidManifest);
    }
    const SpoolNonce nonce = partNonce(part);
    const EnvelopeBytes metadata = partMetadata(recordingID, part, manifest.codec);
    const crypto::SecureBytes& key = recordingKeyLocked(guard, recordingID);
    return std::make_unique<PartEnvelopeReader>(partFilePath(folder, part), key, metadata, nonce,
                                                part.byteSize);
  });
}

// The chunks are read after openDecryptedPart has returned, so the consumer runs outside its
// withRecordingKeys call. The temporary reader lives until readChunks ends.
void EncryptedSpool::streamDecryptedPart(std::string_view recordingID, SpoolTrack track,
                                         std::int64_t sequence, const PartChunkConsumer& consumer) {
  // The file stays open in the reader: removing the recording meanwhile does not cut it short.
  openDecryptedPart(recordingID, track, sequence)->readChunks(consumer);
}

}  // namespace lw
