// Part reservation and commit: the spool's side of the capture segment sink. Every step is
// ordered so that a crash leaves files the launch recovery recognises: a part whose sealed file
// reached its final name is rolled forward, anything earlier is reported.

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/Text.h"
#include "spool/EncryptedSpool.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"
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
// What closing may still add to a manifest: the start, end and time zone, partial tracks and a
// few hundred gaps.
constexpr std::int64_t kCloseReserveBytes = 64 * 1'024;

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

// The manifest with the part must stay below its read limit with room to spare for the close
// (start, end, gaps, partial tracks); a commit beyond that would seal a part no manifest can list.
void requireRoomInManifest(SpoolManifestCache& manifests, const fs::path& folder,
                           const SpoolPart& part) {
  if (manifests.sizeWith(folder, part) + kCloseReserveBytes > spool_layout::kManifestReadLimit) {
    fail(SpoolError::Case::manifestFull);
  }
}

}  // namespace

SpoolPrivatePartFile EncryptedSpool::reservePart(std::string_view recordingID, SpoolTrack track,
                                                 std::int64_t sequence,
                                                 const std::optional<SpoolCodec>& codec) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const SpoolManifest& manifest = shared_->manifests.read(folder).manifest;
  if (manifest.endedAt) fail(SpoolError::Case::recordingClosed);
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
      std::make_shared<const FileDescriptor>(openSpoolFile(handle.destination, O_RDWR));
  shared_->issued.emplace(token, SpoolRootState::IssuedPart{handle, this, std::nullopt});
  return handle;
}

SpoolPart EncryptedSpool::commitPart(const SpoolPrivatePartFile& handle,
                                     std::int64_t offsetMilliseconds,
                                     std::int64_t durationMilliseconds,
                                     const SpoolPartTiming& timing) {
  // A recording's key is read once, outside the lock: a keyring that asks to be unlocked must not
  // hold up the other track or any other spool operation. A key that cannot be read leaves none
  // at hand, and the commit is refused at its key step.
  std::optional<crypto::SecureBytes> loadedKey;
  if (!hasOpenRecordingKey(handle.recordingID) && !isKeyPending(handle.recordingID)) {
    try {
      loadedKey = keys().loadKey(handle.recordingID);
    } catch (const SpoolError&) {
    }
  }

  const auto guard = lock();
  const auto issued = shared_->issued.find(handle.token);
  if (issued == shared_->issued.end() || issued->second.owner != this ||
      issued->second.handle != handle) {
    fail(SpoolError::Case::invalidPrivateHandle);
  }
  if (loadedKey) shared_->openRecordingKeys.try_emplace(handle.recordingID, std::move(*loadedKey));
  try {
    // The key is not stored yet: the part waits whole for it, and capture goes on.
    if (shared_->keyPendingRecordings.contains(handle.recordingID)) {
      bool awaitingKey = false;
      SpoolPart part = commitIssuedPartLocked(guard, handle, offsetMilliseconds,
                                              durationMilliseconds, timing, &awaitingKey);
      if (awaitingKey) {
        issued->second.failedCommit = SpoolRootState::IssuedPart::FailedCommit{
            offsetMilliseconds, durationMilliseconds, timing, true};
      } else {
        shared_->issued.erase(handle.token);
      }
      return part;
    }
    // Earlier parts of the track whose commit failed go first, so one failure (a keyring that
    // did not answer, a full disk) does not refuse the rest of the track. When they still fail,
    // this part is refused as theirs is, and only its record is written, for the launch.
    std::optional<SpoolError> earlierFailure;
    try {
      finishFailedCommitsLocked(guard, handle);
    } catch (const SpoolError& error) {
      earlierFailure = error;
    }
    try {
      SpoolPart part =
          commitIssuedPartLocked(guard, handle, offsetMilliseconds, durationMilliseconds, timing);
      shared_->issued.erase(handle.token);
      return part;
    } catch (const SpoolError& error) {
      if (earlierFailure && error.errorCase() == SpoolError::Case::missingOrReorderedPart) {
        throw *earlierFailure;
      }
      throw;
    }
  } catch (...) {
    // The handle and its reservation stay: the commit may be retried, by itself or by the next.
    if (const auto kept = shared_->issued.find(handle.token); kept != shared_->issued.end()) {
      kept->second.failedCommit =
          SpoolRootState::IssuedPart::FailedCommit{offsetMilliseconds, durationMilliseconds, timing};
    }
    throw;
  }
}

void EncryptedSpool::abandonPart(const SpoolPrivatePartFile& handle) {
  const auto guard = lock();
  const auto issued = shared_->issued.find(handle.token);
  if (issued == shared_->issued.end() || issued->second.owner != this ||
      issued->second.handle != handle) {
    fail(SpoolError::Case::invalidPrivateHandle);
  }
  const fs::path folder = openRecordingDirectoryLocked(guard, handle.recordingID);
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  removeRegularFile(transactions / spool_layout::transactionFileName(handle.track, handle.sequence),
                    SpoolPresence::optional);
  syncFolder(transactions);
  removeRegularFile(handle.destination, SpoolPresence::optional);
  syncFolder(handle.destination.parent_path());
  removeRegularFile(transactions / spool_layout::reservationFileName(handle.track, handle.sequence),
                    SpoolPresence::optional);
  syncFolder(transactions);
  shared_->issued.erase(issued);
}

bool EncryptedSpool::hasOpenRecordingKey(std::string_view recordingID) const {
  const auto guard = lock();
  return shared_->openRecordingKeys.contains(recordingID);
}

bool EncryptedSpool::isKeyPending(std::string_view recordingID) const {
  const auto guard = lock();
  return shared_->keyPendingRecordings.contains(recordingID);
}

void EncryptedSpool::forgetOpenRecordingKeyLocked(const OperationLock&,
                                                  std::string_view recordingID) {
  if (const auto key = shared_->openRecordingKeys.find(recordingID);
      key != shared_->openRecordingKeys.end()) {
    shared_->openRecordingKeys.erase(key);
  }
  shared_->manifests.forget(root() / recordingID);
}

void EncryptedSpool::finishFailedCommitsLocked(const OperationLock& guard,
                                               const SpoolPrivatePartFile& handle) {
  commitKeptPartsLocked(guard, [&](const SpoolRootState::IssuedPart& issued) {
    return issued.owner == this && issued.handle.recordingID == handle.recordingID &&
           issued.handle.track == handle.track && issued.handle.sequence < handle.sequence;
  });
}

void EncryptedSpool::commitKeptPartsLocked(
    const OperationLock& guard, const std::function<bool(const SpoolRootState::IssuedPart&)>& which) {
  std::map<std::pair<SpoolTrack, std::int64_t>, Uuid> kept;
  for (const auto& [token, issued] : shared_->issued) {
    if (issued.failedCommit && which(issued)) {
      kept.emplace(std::pair(issued.handle.track, issued.handle.sequence), token);
    }
  }
  for (const auto& [place, token] : kept) {
    const SpoolRootState::IssuedPart& pending = shared_->issued.at(token);
    const auto& commit = *pending.failedCommit;
    commitIssuedPartLocked(guard, pending.handle, commit.offsetMilliseconds,
                           commit.durationMilliseconds, commit.timing);
    shared_->issued.erase(token);
  }
}

SpoolPart EncryptedSpool::commitIssuedPartLocked(const OperationLock& guard,
                                                 const SpoolPrivatePartFile& handle,
                                                 std::int64_t offsetMilliseconds,
                                                 std::int64_t durationMilliseconds,
                                                 const SpoolPartTiming& timing,
                                                 bool* awaitingKey) {
  timing.validate();
  const std::string& id = handle.recordingID;
  const fs::path folder = openRecordingDirectoryLocked(guard, id);
  const SpoolManifestCache::Entry& stored = shared_->manifests.read(folder);
  const SpoolManifest& manifest = stored.manifest;
  // A closed recording has said what it holds: a late part would change it behind the close.
  if (manifest.endedAt) fail(SpoolError::Case::recordingClosed);

  const std::optional<SpoolCodec> codec = handle.expectedCodec ? handle.expectedCodec : manifest.codec;
  if (!codec || isStored(manifest, handle.track, handle.sequence) ||
      !inSafeRange(offsetMilliseconds) || !inSafeRange(durationMilliseconds) ||
      !matchesTiming(timing, offsetMilliseconds, durationMilliseconds)) {
    fail(SpoolError::Case::duplicatePart);
  }
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path trackFolder = folder / spool_layout::trackFolderName(handle.track);
  const fs::path sealing = trackFolder / spool_layout::cipherTemporaryName(handle.sequence);
  const fs::path final = trackFolder / spool_layout::partFileName(handle.sequence);
  const std::string plaintextName = handle.destination.filename().string();
  ensureDirectoryLocked(guard, transactions);

  // An earlier attempt of this commit that published its sealed file only lacks the manifest.
  const auto earlier = earlierAttemptLocked(guard, folder, handle);
  if (earlier) {
    if (pathEntryExists(final)) {
      verifyStoredPartLocked(guard, final, earlier->part, id, manifest.codec);
      return listCommittedPartLocked(guard, folder, handle, earlier->part);
    }
    // It stopped before publishing: its partial envelope is redone below, and its record is
    // replaced by the new one, so that the part's place stays on record whatever stops this one.
    removeStaleTemporaryFile(sealing);
  }
  const SpoolReplace record = earlier ? SpoolReplace::always : SpoolReplace::never;

  // Read and hashed once: the part is sealed from these very bytes, so the digest on record is
  // the sealed plaintext's whatever happens to the file meanwhile. The file stays as capture
  // wrote it until the part is listed, so a crash on the way leaves it readable.
  const SpoolPlaintextContents plaintext = readPlaintextToSeal(
      remuxing(), handle.destination, spool_layout::kPlaintextPartReadLimit, timing.pcmFrameCount());
  const auto size = static_cast<std::int64_t>(plaintext.bytes().size());
  const SpoolNonce nonce = uniqueNonce(stored.index.nonces);

  SpoolPart part;
  if (codec != manifest.codec) part.codec = codec;
  part.track = handle.track;
  part.sequence = handle.sequence;
  part.offsetMilliseconds = offsetMilliseconds;
  part.durationMilliseconds = durationMilliseconds;
  part.byteSize = size;
  part.timing = timing;
  part.status = SpoolPartStatus::closed;
  part.cipher = SpoolCipher{2, "AES-256-GCM", encodeNonceBase64(nonce),
                            *expectedCiphertextByteSize(size, 2)};
  const auto transactionWithDigest = [&] {
    part.plaintextSHA256 = plaintext.sha256();
    return SpoolTransaction{id, handle.track, handle.sequence, plaintextName, part};
  };

  // Whatever can refuse the part does so before anything is written.
  const std::string reservationName =
      spool_layout::reservationFileName(handle.track, handle.sequence);
  const auto reservation =
      readBoundedRegularFile(transactions / reservationName, spool_layout::kReservationReadLimit);
  decodePrivateReservation(std::string_view(reinterpret_cast<const char*>(reservation.bytes.data()),
                                            reservation.bytes.size()),
                           id, reservationName);
  if (pathEntryExists(final)) fail(SpoolError::Case::duplicatePart);
  const auto openKey = shared_->openRecordingKeys.find(id);
  // While the key is pending, the parts waiting for it come before this one; a part is sealed
  // only after every part before it is listed.
  const std::int64_t waitingBefore =
      awaitingKey != nullptr ? partsAwaitingKeyLocked(guard, id, handle.track, handle.sequence) : 0;
  try {
    // Each track runs 0, 1, 2, … in the manifest: a part whose predecessor is not in waits.
    const std::int64_t partsInTrack =
        stored.index.partsPerTrack[static_cast<std::size_t>(handle.track)];
    if (handle.sequence != partsInTrack + waitingBefore) {
      fail(SpoolError::Case::missingOrReorderedPart);
    }
    const std::int64_t chunks = *envelopeChunkCount(size);
    const std::int64_t reserve =
        size + kCommitReserveBytesPerChunk * chunks + kCommitReserveHeaderBytes;
    if (capacityStatusLocked(guard, reserve, true) == SpoolCapacityStatus::refusedForCommit) {
      fail(SpoolError::Case::quotaExceeded);
    }
    if (openKey == shared_->openRecordingKeys.end() &&
        (awaitingKey == nullptr || !shared_->keyPendingRecordings.contains(id))) {
      fail(SpoolError::Case::missingKey);
    }
  } catch (const SpoolError&) {
    // The part is whole; only its predecessor, space or the key is missing for now. Its
    // description goes on record (nothing else), so that a launch can still seal the plaintext
    // should no retry come; a retry redoes the record. Failing to write it changes nothing.
    try {
      writeSpoolTransaction(transactions, transactionWithDigest(), fault(), record);
    } catch (const std::exception&) {
    }
    throw;
  }
  if (openKey == shared_->openRecordingKeys.end() || waitingBefore > 0) {
    // Capture takes the part for committed: it is made as durable as a sealed one, its plaintext
    // and the folder naming it flushed before its record goes down.
    syncFile(handle.destination);
    syncFolder(handle.destination.parent_path());
    // Its place on record, as a refused commit leaves it, for the seal once the key is stored (and
    // the parts before it are sealed) or for a launch after a crash; the nonce is drawn, and the
    // manifest's room checked, then.
    const SpoolTransaction waiting = transactionWithDigest();
    writeSpoolTransaction(transactions, waiting, fault(), record);
    *awaitingKey = true;
    return waiting.part;
  }
  const crypto::SecureBytes& key = openKey->second;

  // Sealed into a file without a name: the nonce is new, and nothing of the file shows before the
  // transaction below is on record.
  const EnvelopeBytes metadata = makePartMetadata(id, handle.track, handle.sequence, *codec, size);
  ensureDirectoryLocked(guard, trackFolder);
  UnpublishedSealedPart sealed(plaintext.bytes(), trackFolder, key, nonce, metadata, fault());
  const SpoolTransaction transaction = transactionWithDigest();

  // The manifest must still take the part, with room left for the close: a part that can never
  // be listed is refused with its own reason, for capture to end the recording on.
  requireRoomInManifest(shared_->manifests, folder, part);
  writeSpoolTransaction(transactions, transaction, fault(), record);
  if (fault() != nullptr) fault()->reachedCommitStep(SpoolCommitStep::transactionWritten);
  sealed.publish(sealing);
  commitFile(sealing, final, trackFolder, SpoolReplace::never, fault());
  // Only now that the sealed file is published does the reservation go.
  removeRegularFile(transactions / reservationName, SpoolPresence::required);
  if (fault() != nullptr) fault()->reachedCommitStep(SpoolCommitStep::reservationRemoved);
  return listCommittedPartLocked(guard, folder, handle, part);
}

std::optional<SpoolTransaction> EncryptedSpool::earlierAttemptLocked(
    const OperationLock&, const fs::path& folder, const SpoolPrivatePartFile& handle) {
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path file =
      transactions / spool_layout::transactionFileName(handle.track, handle.sequence);
  if (!pathEntryExists(file)) return std::nullopt;
  for (auto& [path, transaction] : loadCommitTransactions(transactions, handle.recordingID)) {
    if (path.filename() != file.filename()) continue;
    // A record of another plaintext is not this handle's.
    if (transaction.plaintextName != handle.destination.filename()) {
      fail(SpoolError::Case::unsafeLayout);
    }
    return std::move(transaction);
  }
  fail(SpoolError::Case::transactionMalformed);
}

SpoolPart EncryptedSpool::listCommittedPartLocked(const OperationLock&, const fs::path& folder,
                                                  const SpoolPrivatePartFile& handle,
                                                  const SpoolPart& part) {
  shared_->manifests.append(folder, part, fault());
  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  removeRegularFile(handle.destination, SpoolPresence::optional);
  if (fault() != nullptr) fault()->reachedCommitStep(SpoolCommitStep::plaintextRemoved);
  removeRegularFile(
      transactions / spool_layout::reservationFileName(handle.track, handle.sequence),
      SpoolPresence::optional);
  removeRegularFile(
      transactions / spool_layout::transactionFileName(handle.track, handle.sequence),
      SpoolPresence::required);
  // A plaintext or record that came back after a power loss would be taken for unfinished work.
  syncFolder(handle.destination.parent_path());
  syncFolder(transactions);
  return part;
}

}  // namespace lw
