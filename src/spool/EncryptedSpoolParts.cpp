// Part reservation and commit: the spool's side of the capture segment sink. Every step is
// ordered so that a crash leaves files the launch recovery recognises: a part whose sealed file
// reached its final name is rolled forward, anything earlier is reported.

#include <fcntl.h>

#include <set>

#include "core/Text.h"
#include "spool/EncryptedSpool.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolRecordFiles.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// The sealed file's largest header (29 bytes and 4,096 of metadata) beyond its chunks.
constexpr std::int64_t kCommitReserveHeaderBytes = 29 + 4'096;
// Each chunk adds its length field and tag.
constexpr std::int64_t kCommitReserveBytesPerChunk = 4 + 16;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

bool isStored(const SpoolManifest& manifest, SpoolTrack track, std::int64_t sequence) {
  for (const auto& part : manifest.parts) {
    if (part.track == track && part.sequence == sequence) return true;
  }
  return false;
}

bool inSafeRange(std::int64_t value) { return value >= 0 && value <= kSpoolMaxInteger; }

// The commit's offset and duration must be what the timing says, to the millisecond.
bool matchesTiming(const SpoolPartTiming& timing, std::int64_t offsetMilliseconds,
                   std::int64_t durationMilliseconds) {
  const auto* available = std::get_if<SpoolPartTiming::Available>(&timing.value);
  if (available == nullptr) return true;
  return available->startOffsetNanoseconds / kNanosecondsPerMillisecond ==
             static_cast<std::uint64_t>(offsetMilliseconds) &&
         (available->endOffsetNanoseconds - available->startOffsetNanoseconds) /
                 kNanosecondsPerMillisecond ==
             static_cast<std::uint64_t>(durationMilliseconds);
}

}  // namespace

SpoolPrivatePartFile EncryptedSpool::reservePart(std::string_view recordingID, SpoolTrack track,
                                                 std::int64_t sequence,
                                                 const std::optional<SpoolCodec>& codec) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const SpoolManifest manifest = readManifest(folder);
  if (codec && codec != manifest.codec && !isAcceptedPartCodec(*codec)) {
    fail(SpoolError::Case::codecMismatch);
  }
  if (!inSafeRange(sequence) || isStored(manifest, track, sequence)) {
    fail(SpoolError::Case::duplicatePart);
  }
  const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  ensureDirectoryLocked(guard, privateFolder);
  ensureDirectoryLocked(guard, transactions);

  const Uuid token = random().uuid();
  const std::string plaintextName = spool_layout::plaintextFileName(track, sequence, token);
  SpoolPrivatePartFile handle{privateFolder / plaintextName, token, std::string(recordingID),
                              track, sequence, codec, nullptr};
  writePrivateReservation(
      transactions, SpoolPrivateReservation{std::string(recordingID), track, sequence, plaintextName},
      fault());
  writeNewFile({}, handle.destination, fault());
  syncFolder(privateFolder);  // the reservation names this file: it must outlive a power loss too
  handle.destinationFile =
      std::make_shared<const FileDescriptor>(openSpoolFile(handle.destination, O_WRONLY));
  shared_->issued.emplace(token, SpoolRootState::IssuedPart{handle, this});
  return handle;
}

SpoolPart EncryptedSpool::commitPart(const SpoolPrivatePartFile& handle,
                                     std::int64_t offsetMilliseconds,
                                     std::int64_t durationMilliseconds,
                                     const SpoolPartTiming& timing) {
  const auto guard = lock();
  const auto issued = shared_->issued.find(handle.token);
  if (issued == shared_->issued.end() || issued->second.owner != this ||
      issued->second.handle != handle) {
    fail(SpoolError::Case::invalidPrivateHandle);
  }
  timing.validate();
  const std::string& id = handle.recordingID;
  const fs::path folder = openRecordingDirectoryLocked(guard, id);
  SpoolManifest manifest = readManifest(folder);

  const std::optional<SpoolCodec> codec = handle.expectedCodec ? handle.expectedCodec : manifest.codec;
  if (!codec || isStored(manifest, handle.track, handle.sequence) ||
      !inSafeRange(offsetMilliseconds) || !inSafeRange(durationMilliseconds) ||
      !matchesTiming(timing, offsetMilliseconds, durationMilliseconds)) {
    fail(SpoolError::Case::duplicatePart);
  }

  const SpoolFileHash plaintext =
      hashBoundedRegularFile(handle.destination, spool_layout::kPlaintextPartReadLimit);
  const std::int64_t size = plaintext.byteCount;
  const std::int64_t chunks = *envelopeChunkCount(size);
  const std::int64_t reserve =
      size + kCommitReserveBytesPerChunk * chunks + kCommitReserveHeaderBytes;
  if (capacityStatusLocked(guard, reserve, true) == SpoolCapacityStatus::refusedForCommit) {
    fail(SpoolError::Case::quotaExceeded);
  }

  std::set<SpoolNonce> used;
  for (const auto& part : manifest.parts) {
    if (const auto nonce = decodeNonceBase64(part.cipher.nonceB64)) used.insert(*nonce);
  }
  const SpoolNonce nonce = uniqueNonce(used);

  SpoolPart part;
  if (codec != manifest.codec) part.codec = codec;
  part.track = handle.track;
  part.sequence = handle.sequence;
  part.offsetMilliseconds = offsetMilliseconds;
  part.durationMilliseconds = durationMilliseconds;
  part.byteSize = size;
  part.plaintextSHA256 = plaintext.sha256;
  part.timing = timing;
  part.status = SpoolPartStatus::closed;
  part.cipher = SpoolCipher{2, "AES-256-GCM", encodeNonceBase64(nonce),
                            *expectedCiphertextByteSize(size, 2)};

  // Each track runs 0, 1, 2, … in the manifest. A part out of that order (committed after an
  // earlier part's commit failed) is refused before anything is written: the manifest write would
  // refuse it only after its file was sealed and published, and every later launch would then
  // reject the whole recording.
  const auto partsInTrack = std::count_if(
      manifest.parts.begin(), manifest.parts.end(),
      [&](const SpoolPart& stored) { return stored.track == handle.track; });
  if (handle.sequence != partsInTrack) fail(SpoolError::Case::missingOrReorderedPart);

  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  ensureDirectoryLocked(guard, transactions);
  const std::string reservationName =
      spool_layout::reservationFileName(handle.track, handle.sequence);
  const auto reservation =
      readBoundedRegularFile(transactions / reservationName, spool_layout::kReservationReadLimit);
  decodePrivateReservation(std::string_view(reinterpret_cast<const char*>(reservation.bytes.data()),
                                            reservation.bytes.size()),
                           id, reservationName);
  const SpoolTransaction transaction{id, handle.track, handle.sequence,
                                     handle.destination.filename().string(), part};
  writeSpoolTransaction(transactions, transaction, fault());
  removeRegularFile(transactions / reservationName, SpoolPresence::required);
  if (fault() != nullptr) fault()->reachedCommitStep(SpoolCommitStep::reservationRemoved);

  const EnvelopeBytes metadata = makePartMetadata(id, handle.track, handle.sequence, *codec, size);
  const fs::path trackFolder = folder / spool_layout::trackFolderName(handle.track);
  ensureDirectoryLocked(guard, trackFolder);
  const fs::path sealing = trackFolder / spool_layout::cipherTemporaryName(handle.sequence);
  const crypto::SecureBytes key = keys().loadKey(id);
  sealPartFile(handle.destination, sealing, key, nonce, metadata, size, plaintext.sha256, fault());

  const fs::path final = trackFolder / spool_layout::partFileName(handle.sequence);
  if (pathEntryExists(final)) fail(SpoolError::Case::duplicatePart);
  commitFile(sealing, final, trackFolder, SpoolReplace::never, fault());

  manifest.parts.push_back(part);
  writeManifest(manifest, folder, fault());
  removeRegularFile(handle.destination, SpoolPresence::required);
  if (fault() != nullptr) fault()->reachedCommitStep(SpoolCommitStep::plaintextRemoved);
  const fs::path transactionFile =
      transactions / spool_layout::transactionFileName(handle.track, handle.sequence);
  removeRegularFile(transactionFile, SpoolPresence::required);
  // A plaintext or record that came back after a power loss would be taken for unfinished work.
  syncFolder(handle.destination.parent_path());
  syncFolder(transactions);
  shared_->issued.erase(issued);
  return part;
}

}  // namespace lw
