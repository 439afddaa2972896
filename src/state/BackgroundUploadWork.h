#pragma once

// The rows of background work on closed recordings, and the searches over them. Rows are changed
// in place at the first row whose recording id and phase match, appended at the end, and removed
// without reordering the others.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CopyOnWriteList.h"
#include "core/Time.h"

namespace lw {

// One closed recording that still has transfer, finalization, retention or deletion work, or
// whose outcome the user should see. The recording id identifies the row for its whole life.
struct BackgroundUploadWork {
  enum class Phase {
    uploading,
    uploadPending,
    uploadFailed,
    finalizing,
    finalizationPending,
    finalizationFailed,
    recoveryBlocked,
    backupRetained,
    backupRemoved,
    deletingBackup,
    backupDeletionFailed,
    deletingFailedRecording,
    failedRecordingDeletionFailed,
    reprocessing,
    reuploadingSource,
    // The upload could not read a part until the keyring answers; taken up again once it may.
    uploadAwaitingKeychain,
  };

  std::string recordingID{};
  Phase phase = Phase::uploading;
  std::optional<std::int64_t> durationSeconds{};
  std::optional<WallDate> startedAt{};
  // snake_case code of a failure that needs the user, such as "local_cleanup_failed".
  std::optional<std::string> actionErrorCode{};
  // The server's processing state and source availability of a retained recording, raw.
  std::optional<std::string> serverProcessingState{};
  std::optional<std::string> sourceAvailability{};
  bool canReprocess = false;
  bool canReupload = false;
  bool localAudioRemoved = false;
  std::optional<std::int64_t> audioByteCount{};

  bool operator==(const BackgroundUploadWork&) const = default;
};

// Shared between copies of the state and copied on write: a transition copies the state, and most
// transitions leave the rows alone. Transitions change rows with update(), which keeps the other
// rows shared.
using BackgroundUploadRows = CopyOnWriteList<BackgroundUploadWork>;

// A set of phases, for the searches.
class BackgroundPhaseSet {
 public:
  using Phase = BackgroundUploadWork::Phase;

  constexpr BackgroundPhaseSet(std::initializer_list<Phase> phases) {
    for (Phase phase : phases) bits_ |= bit(phase);
  }
  static constexpr BackgroundPhaseSet any() { return BackgroundPhaseSet(~std::uint32_t{0}); }

  constexpr bool contains(Phase phase) const { return (bits_ & bit(phase)) != 0; }

 private:
  constexpr explicit BackgroundPhaseSet(std::uint32_t bits) : bits_(bits) {}
  static constexpr std::uint32_t bit(Phase phase) {
    return std::uint32_t{1} << static_cast<unsigned>(phase);
  }

  std::uint32_t bits_ = 0;
};

inline constexpr BackgroundPhaseSet kRetryableUploadPhases{
    BackgroundUploadWork::Phase::uploadPending, BackgroundUploadWork::Phase::uploadFailed,
    BackgroundUploadWork::Phase::uploadAwaitingKeychain};
inline constexpr BackgroundPhaseSet kRetryableFinalizationPhases{
    BackgroundUploadWork::Phase::finalizationPending,
    BackgroundUploadWork::Phase::finalizationFailed};
inline constexpr BackgroundPhaseSet kDeletableBackupPhases{
    BackgroundUploadWork::Phase::backupRetained, BackgroundUploadWork::Phase::backupDeletionFailed};
inline constexpr BackgroundPhaseSet kDeletableFailedRecordingPhases{
    BackgroundUploadWork::Phase::uploadPending, BackgroundUploadWork::Phase::uploadFailed,
    BackgroundUploadWork::Phase::uploadAwaitingKeychain, BackgroundUploadWork::Phase::finalizationPending,
    BackgroundUploadWork::Phase::finalizationFailed,
    BackgroundUploadWork::Phase::failedRecordingDeletionFailed};
inline constexpr BackgroundPhaseSet kRetainedPhases{BackgroundUploadWork::Phase::backupRetained,
                                                    BackgroundUploadWork::Phase::backupRemoved};

// True when some row has this recording id, whatever its phase.
bool hasBackgroundUpload(const BackgroundUploadRows& rows, std::string_view id);

// The first row, in list order, with this recording id and a phase in the set. A row with the
// right id but another phase is passed over.
std::optional<std::size_t> indexOfBackgroundUpload(const BackgroundUploadRows& rows,
                                                   std::string_view id, BackgroundPhaseSet phases);

// The first row for which the test holds. An exception from the test ends the search.
template <class Test>
std::optional<std::size_t> firstBackgroundUploadIndex(const BackgroundUploadRows& rows,
                                                      Test&& test) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (test(rows[i])) return i;
  }
  return std::nullopt;
}

// Changes, in place, the first row with this id and a phase in the set. False when there is none.
template <class Change>
bool changeBackgroundUpload(BackgroundUploadRows& rows, std::string_view id,
                            BackgroundPhaseSet phases, Change&& change) {
  auto index = indexOfBackgroundUpload(rows, id, phases);
  if (!index) return false;
  rows.update(*index, std::forward<Change>(change));
  return true;
}

// Adds a row at the end and returns its index.
std::size_t appendBackgroundUpload(BackgroundUploadRows& rows, BackgroundUploadWork row);

// Removes exactly the row at the index; the others keep their order.
void removeBackgroundUploadAt(BackgroundUploadRows& rows, std::size_t index);

// Removes every row with this recording id; the others keep their order.
void removeBackgroundUploadRows(BackgroundUploadRows& rows, std::string_view id);

// The rows' recording ids, in list order.
std::vector<std::string> backgroundRecordingIDs(const BackgroundUploadRows& rows);

bool hasDeletableBackup(const BackgroundUploadRows& rows, std::string_view id);
bool hasDeletableFailedRecording(const BackgroundUploadRows& rows, std::string_view id);
// A retained row whose source the server still holds and may process again.
bool canReprocessRecording(const BackgroundUploadRows& rows, std::string_view id);
// A retained row, backup still here, whose source the server lost and accepts again.
bool canReuploadRecordingSource(const BackgroundUploadRows& rows, std::string_view id);

// Nothing for an absent text; otherwise whether it is one of the choices.
std::optional<bool> optionalContains(const std::optional<std::string>& text,
                                     std::initializer_list<std::string_view> choices);

}  // namespace lw
