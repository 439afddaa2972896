// What a crash leaves of the parts of a recording that is closed by now. The roll-forward finishes
// every commit whose sealed file reached its final name; a commit stopped while sealing still has
// its whole plaintext and its transaction record and is sealed again, as long as the recording may
// still gain a part. Whatever is then left never reaches the manifest: the unencrypted audio of
// those parts, their records and temporary envelopes are removed, so that no plaintext stays on
// disk and the recording's private folders are empty again for a later backup cleanup.
//
// Only closed recordings are touched: capture writes into an open one, possibly through another
// spool instance whose reservations this one cannot see.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "spool/EncryptedSpool.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolRecordFiles.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

bool hasPart(const SpoolManifest& manifest, SpoolTrack track, std::int64_t sequence) {
  return std::any_of(manifest.parts.begin(), manifest.parts.end(), [&](const SpoolPart& part) {
    return part.track == track && part.sequence == sequence;
  });
}

// A part may still join the manifest: nothing of the recording went to finalization yet.
bool acceptsParts(const SpoolManifest& manifest) {
  return manifest.finalization.state == SpoolFinalizationState::notRequested &&
         !(manifest.acceptedParts && !manifest.acceptedParts->empty());
}

bool isLeftoverCreateTemporary(std::string_view name) {
  const std::string prefix = spool_layout::associatedCreateTemporaryName("");
  return name.starts_with(prefix) && isValidSpoolIdentifier(name.substr(prefix.size()));
}

// A plaintext with bytes in it: what capture encoded of a part.
bool holdsAudio(const fs::path& plaintext) {
  struct stat status {};
  return ::lstat(plaintext.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

void markPartialTracks(const fs::path& folder, SpoolManifest manifest,
                       const std::set<SpoolTrack>& tracks, SpoolFaultInjecting* fault) {
  std::vector<SpoolTrack> partial = manifest.partialTracks.value_or(std::vector<SpoolTrack>{});
  bool changed = false;
  for (SpoolTrack track : tracks) {
    if (std::find(partial.begin(), partial.end(), track) != partial.end()) continue;
    partial.push_back(track);
    changed = true;
  }
  if (!changed) return;
  manifest.partialTracks = std::move(partial);
  writeManifest(manifest, folder, fault);
}

}  // namespace

std::map<std::string, RecoveryReason, std::less<>> EncryptedSpool::finishInterruptedParts() {
  std::map<std::string, RecoveryReason, std::less<>> dropped;
  const std::vector<std::string> names = rootEntryNames();
  // One recording at a time: a key is read between them, never under the lock.
  for (const auto& name : names) {
    withRecordingKeys([&](const OperationLock& guard) {
      const fs::path folder = root() / name;
      if (isLeftoverCreateTemporary(name)) {
        // A create record's write stopped before its rename: the record under its final name, if
        // any, is whole and the create was not sent on the strength of this copy.
        removeRegularFile(folder, SpoolPresence::optional);
        syncFolder(root());
        return;
      }
      if (!isValidSpoolIdentifier(name) || !pathHasFileType(folder, SpoolFileType::directory) ||
          !pathEntryExists(folder / spool_layout::kTransactionsFolder) ||
          pathEntryExists(root() / spool_layout::failedDeletionMarkerName(name))) {
        return;
      }
      try {
        if (const auto reason = finishInterruptedPartsLocked(guard, folder, name)) {
          dropped.insert_or_assign(name, *reason);
        }
      } catch (const std::exception&) {
        // Left as it is; the scan reports the recording.
      }
    });
  }
  return dropped;
}

std::optional<RecoveryReason> EncryptedSpool::finishInterruptedPartsLocked(
    const OperationLock& guard, const fs::path& folder, std::string_view recordingID) {
  requireSafeDirectory(folder);
  const SpoolManifest stored = readManifest(folder);
  if (stored.clientRecordingID != recordingID || !stored.endedAt ||
      hasIssuedPartLocked(guard, recordingID)) {
    return std::nullopt;
  }
  SpoolCommitRecovery recovered = recoverCommitTransactionsLocked(guard, folder, stored);
  if (!recovered.staleTransaction && !recovered.reservationsRemain) return std::nullopt;

  const fs::path transactions = folder / spool_layout::kTransactionsFolder;
  const fs::path privateFolder = folder / spool_layout::kPrivateFolder;
  if (recovered.staleTransaction && acceptsParts(recovered.manifest)) {
    bool sealed = false;
    for (const auto& [file, transaction] : loadCommitTransactions(transactions, recordingID)) {
      const SpoolPart& part = transaction.part;
      const std::optional<SpoolCodec> codec = part.codec ? part.codec : recovered.manifest.codec;
      const auto nonce = decodeNonceBase64(part.cipher.nonceB64);
      if (hasPart(recovered.manifest, part.track, part.sequence) || !codec || !nonce ||
          part.cipher.envelopeVersion != 2) {
        continue;
      }
      const fs::path trackFolder = folder / spool_layout::trackFolderName(part.track);
      const fs::path sealing = trackFolder / spool_layout::cipherTemporaryName(part.sequence);
      const fs::path plaintext = privateFolder / transaction.plaintextName;
      // Plaintext already gone, or sealed before and refused by the manifest: its files go below.
      if (!pathEntryExists(plaintext) ||
          pathEntryExists(trackFolder / spool_layout::partFileName(part.sequence))) {
        continue;
      }
      // The nonce was drawn for exactly the recorded plaintext: anything else is never sealed
      // with it, so the plaintext is proved before a single byte is encrypted.
      std::optional<SpoolPlaintextContents> found;
      try {
        found.emplace(readPlaintextToSeal(remuxing(), plaintext, spool_layout::kPlaintextPartReadLimit,
                                          part.timing.pcmFrameCount()));
      } catch (const SpoolError& error) {
        // A file that does not remux is as unlike the record as one of other bytes.
        if (error.errorCase() != SpoolError::Case::envelopeMalformed) throw;
        continue;
      }
      if (static_cast<std::int64_t>(found->bytes().size()) != part.byteSize ||
          found->sha256() != part.plaintextSHA256) {
        continue;
      }
      try {
        ensureDirectoryLocked(guard, trackFolder);
        removeStaleTemporaryFile(sealing);
        sealPartBytes(
            found->bytes(), sealing, recordingKeyLocked(guard, recordingID), *nonce,
            makePartMetadata(recordingID, part.track, part.sequence, *codec, part.byteSize),
            fault());
        commitFile(sealing, trackFolder / spool_layout::partFileName(part.sequence), trackFolder,
                   SpoolReplace::never, fault());
        sealed = true;
      } catch (const SpoolError& error) {
        // Only a plaintext of the wrong size or content, or one whose key is proven gone, is
        // beyond recovery and goes below. Any other failure (the keychain not answering yet at
        // login, a folder or disk fault) leaves the recording as it is, audio included, for a
        // later launch.
        if (error.errorCase() != SpoolError::Case::envelopeMalformed &&
            error.errorCase() != SpoolError::Case::authenticationFailed &&
            error.errorCase() != SpoolError::Case::missingKey) {
          throw;
        }
      }
    }
    if (sealed) recovered = recoverCommitTransactionsLocked(guard, folder, recovered.manifest);
  }

  // Audio about to go is said first: the manifest marks its track as partly captured, so the
  // recording never passes for whole once its leftovers are gone.
  // What goes is said as the scan said it: a reservation beside its transaction belongs to that
  // commit, one alone to a part whose commit never began.
  std::set<SpoolTrack> lost;
  std::set<std::pair<SpoolTrack, std::int64_t>> committing;
  std::optional<RecoveryReason> dropped;
  for (const auto& [file, transaction] : loadCommitTransactions(transactions, recordingID)) {
    committing.emplace(transaction.track, transaction.sequence);
    if (hasPart(recovered.manifest, transaction.track, transaction.sequence)) continue;
    if (holdsAudio(privateFolder / transaction.plaintextName) ||
        pathEntryExists(folder / spool_layout::trackFolderName(transaction.track) /
                        spool_layout::partFileName(transaction.sequence))) {
      lost.insert(transaction.track);
      if (!dropped) dropped = RecoveryReason::staleTransaction;
    }
  }
  for (const SpoolPrivateReservation& reservation :
       loadPrivateReservations(transactions, recordingID)) {
    if (committing.contains({reservation.track, reservation.sequence})) continue;
    if (holdsAudio(privateFolder / reservation.plaintextName)) {
      lost.insert(reservation.track);
      dropped = RecoveryReason::stalePrivateSource;
    }
  }
  markPartialTracks(folder, recovered.manifest, lost, fault());

  for (const auto& [file, transaction] : loadCommitTransactions(transactions, recordingID)) {
    // A listed part whose file is missing is the scan's to report, not this pass's to hide.
    if (hasPart(recovered.manifest, transaction.track, transaction.sequence)) continue;
    const fs::path trackFolder = folder / spool_layout::trackFolderName(transaction.track);
    removeRegularFile(trackFolder / spool_layout::cipherTemporaryName(transaction.sequence),
                      SpoolPresence::optional);
    // Sealed, but no manifest of this closed recording can list it.
    removeRegularFile(trackFolder / spool_layout::partFileName(transaction.sequence),
                      SpoolPresence::optional);
    removeCommitTransactionFiles(folder, transaction, file);
  }
  for (const SpoolPrivateReservation& reservation :
       loadPrivateReservations(transactions, recordingID)) {
    // Plaintext first: a stop in between leaves a record without plaintext, never plaintext
    // that no record names.
    removeRegularFile(privateFolder / reservation.plaintextName, SpoolPresence::optional);
    removeRegularFile(
        transactions / spool_layout::reservationFileName(reservation.track, reservation.sequence),
        SpoolPresence::required);
  }
  return dropped;
}

}  // namespace lw
