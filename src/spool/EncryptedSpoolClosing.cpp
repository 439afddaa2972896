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

void EncryptedSpool::closeManifest(std::string_view recordingID, const std::string& startedAt,
                                   const RecordingStartTimeZone& startTimeZone,
                                   const std::string& endedAt, const std::vector<SpoolGap>& gaps,
                                   const std::vector<SpoolTrack>& partialTracks) {
  // A recording is closed only with every part sealed: a key still pending is stored first
  // (keyUnavailable while the keyring does not answer, the recording staying open).
  storePendingRecordingKey(recordingID);
  const auto guard = lock();
  sealPartsAwaitingKeyLocked(guard, recordingID);
  // Capture has ended: the recording's key no longer stays in memory, whatever the close does.
  forgetOpenRecordingKeyLocked(guard, recordingID);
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
