// Closing a recording's manifest once capture ends, the closed-state query, and the server's
// recording id.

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

}  // namespace

void EncryptedSpool::closeManifest(std::string_view recordingID, const std::string& startedAt,
                                   const RecordingStartTimeZone& startTimeZone,
                                   const std::string& endedAt, const std::vector<SpoolGap>& gaps,
                                   const std::vector<SpoolTrack>& partialTracks) {
  const auto guard = lock();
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
  manifest.gaps.insert(manifest.gaps.end(), gaps.begin(), gaps.end());
  std::vector<SpoolTrack> tracks = manifest.partialTracks.value_or(std::vector<SpoolTrack>{});
  for (SpoolTrack track : partialTracks) {
    if (std::find(tracks.begin(), tracks.end(), track) == tracks.end()) tracks.push_back(track);
  }
  manifest.partialTracks = tracks.empty() ? std::nullopt : std::optional(std::move(tracks));
  manifest.endedAt = endedAt;
  writeManifest(manifest, folder, fault());
  removeInProgressMarker(folder);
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
