// What the server confirmed, recorded in the manifest: the parts it accepted and the recording's
// finalization. Each call reads, changes and replaces the manifest once, so a refusal leaves the
// file as it was.

#include <set>
#include <string>
#include <utility>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

bool acknowledges(const SpoolAcknowledgement& acknowledgement, const SpoolPart& part) {
  return acknowledgement.track == part.track && acknowledgement.sequence == part.sequence &&
         acknowledgement.plaintextSHA256 == part.plaintextSHA256;
}

bool acknowledgesAnyPart(const SpoolAcknowledgement& acknowledgement,
                         const std::vector<SpoolPart>& parts) {
  for (const SpoolPart& part : parts) {
    if (acknowledges(acknowledgement, part)) return true;
  }
  return false;
}

}  // namespace

void EncryptedSpool::recordAcceptedParts(
    std::string_view recordingID, const std::vector<SpoolAcknowledgement>& acknowledgements) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);

  for (const SpoolAcknowledgement& acknowledgement : acknowledgements) {
    if (!acknowledgesAnyPart(acknowledgement, manifest.parts)) {
      fail(SpoolError::Case::invalidManifest);
    }
  }
  std::set<std::pair<SpoolTrack, std::int64_t>> keys;
  for (const SpoolAcknowledgement& acknowledgement : acknowledgements) {
    if (!keys.emplace(acknowledgement.track, acknowledgement.sequence).second) {
      fail(SpoolError::Case::invalidManifest);
    }
  }

  // The list replaces what was stored: a part no longer acknowledged goes back to closed, while a
  // conflict or rejection the server reported stays.
  for (SpoolPart& part : manifest.parts) {
    if (part.status == SpoolPartStatus::accepted) part.status = SpoolPartStatus::closed;
  }
  manifest.acceptedParts =
      acknowledgements.empty() ? std::nullopt : std::optional(acknowledgements);
  for (SpoolPart& part : manifest.parts) {
    for (const SpoolAcknowledgement& acknowledgement : acknowledgements) {
      if (acknowledges(acknowledgement, part)) part.status = SpoolPartStatus::accepted;
    }
  }
  writeManifest(manifest, folder, fault());
}

void EncryptedSpool::markManifestFinalized(std::string_view recordingID,
                                           std::string_view serverRecordingID,
                                           std::string_view finalizedAt) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  if (!isValidSpoolIdentifier(serverRecordingID) || !isSpoolTimestamp(finalizedAt)) {
    fail(SpoolError::Case::invalidManifest);
  }
  std::string digest = manifest.localManifestDigest();
  if (manifest.serverRecordingID && *manifest.serverRecordingID != serverRecordingID) {
    fail(SpoolError::Case::invalidManifest);
  }
  manifest.serverRecordingID = std::string(serverRecordingID);
  manifest.finalization = SpoolFinalization{SpoolFinalizationState::finalized, std::move(digest),
                                            std::string(finalizedAt), std::nullopt};
  writeManifest(manifest, folder, fault());
}

}  // namespace lw
