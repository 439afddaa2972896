// Closing a recording's manifest once capture ends, the capture gaps kept in it before then, the
// closed-state query, and the server's recording id.

#include <algorithm>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

void removeInProgressMarker(const fs::path& folder) {
  removeRegularFile(folder / spool_layout::kInProgressMarker, SpoolPresence::optional);
  syncFolder(folder);  // a marker back after a power loss would reopen the closed recording
}

// Adds the gaps the manifest does not hold yet, in their order: capture stores each gap before the
// part after it, and the close then hands the whole list again.
void appendNewGaps(std::vector<SpoolGap>& stored, const std::vector<SpoolGap>& gaps) {
  for (const SpoolGap& gap : gaps) {
    if (std::find(stored.begin(), stored.end(), gap) == stored.end()) stored.push_back(gap);
  }
}

}  // namespace

// The stop's facts, checked, onto the open manifest: the start when it has none, the gaps it does
// not hold yet, the partial tracks and the end.
void EncryptedSpool::applyStopFacts(SpoolManifest& manifest, const std::string& startedAt, const RecordingStartTimeZone& startTimeZone,
                    const std::string& endedAt, const std::vector<SpoolGap>& gaps,
                    const std::vector<SpoolTrack>& partialTracks) {
  if (!isSpoolTimestamp(startedAt) || !isSpoolTimestamp(endedAt)) fail(SpoolError::Case::invalidManifest);
  if (!std::all_of(gaps.begin(), gaps.end(), [](const SpoolGap& gap) { return gap.isValid(); })) {
    fail(SpoolError::Case::invalidManifest);
  }
  if (manifest.startedAt.has_value() != manifest.startTimeZone.has_value()) {
    fail(SpoolError::Case::invalidManifest);
  }
  if (!manifest.startedAt) {
    manifest.startedAt = startedAt;
    manifest.startTimeZone = startTimeZone;
  }
  appendNewGaps(manifest.gaps, gaps);
  std::vector<SpoolTrack> tracks = manifest.partialTracks.value_or(std::vector<SpoolTrack>{});
  for (SpoolTrack track : partialTracks) {
    if (std::find(tracks.begin(), tracks.end(), track) == tracks.end()) tracks.push_back(track);
  }
  manifest.partialTracks = tracks.empty() ? std::nullopt : std::optional(std::move(tracks));
  manifest.endedAt = endedAt;
}

void EncryptedSpool::closeManifest(std::string_view recordingID, const std::string& startedAt,
                                   const RecordingStartTimeZone& startTimeZone,
                                   const std::string& endedAt, const std::vector<SpoolGap>& gaps,
                                   const std::vector<SpoolTrack>& partialTracks) {
  {
    const auto guard = lock();
    const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
    // A recording is closed only with every part sealed. While the key is pending, or parts that
    // waited for it are still being sealed, the stop's facts are kept for the close once they are.
    if (!shared_->keyPendingRecordings.contains(recordingID) &&
        !pathEntryExists(folder / spool_layout::kKeyPendingMarker)) {
      // Capture has ended: the recording's key no longer stays in memory, whatever the close does.
      forgetOpenRecordingKeyLocked(guard, recordingID);
      closeManifestLocked(guard, recordingID, startedAt, startTimeZone, endedAt, gaps, partialTracks);
      return;
    }
    SpoolManifest stopped = readManifest(folder);
    if (stopped.endedAt) return;
    if (const std::optional<SpoolManifest> kept = stopAwaitingKeyLocked(guard, folder)) {
      if (*kept->endedAt != endedAt) fail(SpoolError::Case::invalidManifest);
    } else {
      applyStopFacts(stopped, startedAt, startTimeZone, endedAt, gaps, partialTracks);
      keepStopAwaitingKeyLocked(guard, folder, stopped);
    }
  }
  // The stop never waits for the user to unlock the keyring; a keyring that answers by itself has
  // the key stored, the parts sealed and the recording closed now, however busy the machine.
  const std::string id(recordingID);
  const std::shared_future<void> stored = keyWorker().post([this, id] {
    try {
      storePendingRecordingKey(id);
    } catch (const std::exception&) {
      // The stop is kept: the close completes when the keychain may answer, or at the next launch.
    }
  });
  if (stored.wait_for(kKeyWaitAtCreation) == std::future_status::ready || keys().waitsForUser()) return;
  (void)stored.wait_for(kKeyWaitAtStop - kKeyWaitAtCreation);
}

void EncryptedSpool::closeManifestLocked(const OperationLock& guard, std::string_view recordingID,
                                         const std::string& startedAt, const RecordingStartTimeZone& startTimeZone,
                                         const std::string& endedAt, const std::vector<SpoolGap>& gaps,
                                         const std::vector<SpoolTrack>& partialTracks) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  if (!isSpoolTimestamp(startedAt) || !isSpoolTimestamp(endedAt)) {
    fail(SpoolError::Case::invalidManifest);
  }
  if (manifest.endedAt) {
    if (*manifest.endedAt != endedAt) fail(SpoolError::Case::invalidManifest);
    removeInProgressMarker(folder);
    return;
  }
  applyStopFacts(manifest, startedAt, startTimeZone, endedAt, gaps, partialTracks);
  writeManifest(manifest, folder, fault());
  removeInProgressMarker(folder);
}

void EncryptedSpool::storeGaps(std::string_view recordingID, const std::vector<SpoolGap>& gaps) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  if (manifest.endedAt) fail(SpoolError::Case::recordingClosed);
  if (!std::all_of(gaps.begin(), gaps.end(), [](const SpoolGap& gap) { return gap.isValid(); })) {
    fail(SpoolError::Case::invalidManifest);
  }
  const std::size_t stored = manifest.gaps.size();
  appendNewGaps(manifest.gaps, gaps);
  if (manifest.gaps.size() == stored) return;
  writeManifest(manifest, folder, fault());
  // Commits keep the manifest in memory: the next one reads this write.
  shared_->manifests.forget(folder);
}

bool EncryptedSpool::isManifestClosed(std::string_view recordingID) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const bool closed = readManifest(folder).endedAt.has_value();
  if (closed) removeInProgressMarker(folder);
  return closed;
}

void EncryptedSpool::setServerRecordingID(std::string_view recordingID,
                                          std::string_view serverRecordingID) {
  const auto guard = lock();
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  if (!isValidSpoolIdentifier(serverRecordingID) ||
      (manifest.serverRecordingID && *manifest.serverRecordingID != serverRecordingID)) {
    fail(SpoolError::Case::invalidManifest);
  }
  manifest.serverRecordingID = std::string(serverRecordingID);
  writeManifest(manifest, folder, fault());
}

}  // namespace lw
