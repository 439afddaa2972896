/*
 * Searches and edits the list of background rows. The lookups by id and phase set go through
 * indexOfBackgroundUpload, while the reprocess and re-upload checks scan the rows themselves
 * because they also test flags and source availability. Removing a row shifts later ones down, so
 * an index must be used before the list shrinks.
 */
#include "state/BackgroundUploadWork.h"

#include <algorithm>

namespace lw {

namespace {

using Phase = BackgroundUploadWork::Phase;

bool anyRow(const BackgroundUploadRows& rows, std::string_view id, BackgroundPhaseSet phases) {
  return indexOfBackgroundUpload(rows, id, phases).has_value();
}

}  // namespace

bool hasBackgroundUpload(const BackgroundUploadRows& rows, std::string_view id) {
  return anyRow(rows, id, BackgroundPhaseSet::any());
}

std::optional<std::size_t> indexOfBackgroundUpload(const BackgroundUploadRows& rows,
                                                   std::string_view id, BackgroundPhaseSet phases) {
  return firstBackgroundUploadIndex(rows, [&](const BackgroundUploadWork& row) {
    return row.recordingID == id && phases.contains(row.phase);
  });
}

// Does not check for an existing row with the same id; the recovery transition filters known ids
// before calling.
std::size_t appendBackgroundUpload(BackgroundUploadRows& rows, BackgroundUploadWork row) {
  rows.push_back(std::move(row));
  return rows.size() - 1;
}

void removeBackgroundUploadAt(BackgroundUploadRows& rows, std::size_t index) {
  // An index past the end leaves the list unchanged.
  if (index < rows.size()) rows.eraseAt(index);
}

void removeBackgroundUploadRows(BackgroundUploadRows& rows, std::string_view id) {
  rows.eraseIf([&](const BackgroundUploadWork& row) { return row.recordingID == id; });
}

std::vector<std::string> backgroundRecordingIDs(const BackgroundUploadRows& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.recordingID);
  return ids;
}

bool hasDeletableBackup(const BackgroundUploadRows& rows, std::string_view id) {
  return anyRow(rows, id, kDeletableBackupPhases);
}

bool hasDeletableFailedRecording(const BackgroundUploadRows& rows, std::string_view id) {
  return anyRow(rows, id, kDeletableFailedRecordingPhases);
}

bool canReprocessRecording(const BackgroundUploadRows& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const BackgroundUploadWork& row) {
    // An absent sourceAvailability compares unequal to the text, so such a row does not qualify.
    return row.recordingID == id && kRetainedPhases.contains(row.phase) && row.canReprocess &&
           row.sourceAvailability == "available";
  });
}

bool canReuploadRecordingSource(const BackgroundUploadRows& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const BackgroundUploadWork& row) {
    // backupRemoved is excluded, since its local audio is gone.
    return row.recordingID == id && row.phase == Phase::backupRetained && row.canReupload &&
           row.sourceAvailability == "unavailable";
  });
}

std::optional<bool> optionalContains(const std::optional<std::string>& text,
                                     std::initializer_list<std::string_view> choices) {
  // Absent stays distinct from false, so a caller testing "!= false" accepts a missing text but
  // refuses an unlisted one.
  if (!text) return std::nullopt;
  return std::find(choices.begin(), choices.end(), *text) != choices.end();
}

}  // namespace lw
