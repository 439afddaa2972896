#pragma once

// What the recording lifecycle's steps share: the outcome and phase of a run, and the pure
// checks over the spool's records and the server's status. The current time is always passed
// in, so every function here depends on its arguments alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "spool/RecordingDurableOperationLedger.h"
#include "spool/RecordingRetentionSidecar.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolPrivateRecords.h"  // kUnpairedDeviceID, kUnpairedDeploymentID
#include "upload_api/RecordingStatus.h"

namespace lw {

enum class RecordingLifecycleOutcome {
  partsAccepted,
  finalizedBackupRetained,
  retryScheduled,
  // A part could not be read because the keyring did not answer: a wait, taken up again once the
  // keychain says it may answer; no failure.
  awaitingKeychain,
  actionRequired,
  authenticationRevoked,
  authenticationRequired,
  // Never produced by a run; reported like actionRequired.
  staleOperationIgnored,
};

enum class RecordingLifecyclePhase { uploadMissingParts, finalizeAfterUpload };

std::string_view toString(RecordingLifecycleOutcome outcome);

// Recorded for a part whose upload ended for good.
inline constexpr std::string_view kUploadTerminalCode = "upload_terminal";
// Recorded for a stored part that can no longer be read (its key is gone or it does not
// decrypt): only someone who looks at the recording can decide what becomes of it.
inline constexpr std::string_view kUnreadableLocalPartCode = "unrecoverable_local_state";

// True when the entry holds a retry time, in RFC 3339 UTC, strictly after `now`.
bool isRetryNotYetDue(const std::optional<RecordingDurableOperationState>& entry, WallDate now);

// `now` plus the delay (a negative one counts as 0), in RFC 3339 UTC with whole seconds.
std::string retryAfterTimestamp(std::int64_t delayMilliseconds, WallDate now);

// The status's acknowledgements as the manifest records them. Throws malformedResponse when one
// names another recording.
std::vector<SpoolAcknowledgement> spoolAcknowledgements(const RecordingStatus& status);

// The acknowledgements name exactly the manifest's parts, one each, with equal digests, all for
// the status's recording.
bool acceptedPartsMatchManifest(const RecordingStatus& status, const SpoolManifest& manifest);

std::int64_t acceptedPartCount(const SpoolManifest& manifest);

// The sidecar records exactly this manifest's confirmed finalization with its backup retained
// for the 14 days the server gave. Never throws.
bool isRetainedFinalizationRecorded(const RecordingRetentionSidecar& sidecar, const SpoolManifest& manifest);

// Whether the server's status proves that it finalized exactly the local recording: same ids, a
// finalized upload in one of the states after finalization, the local canonical digest, the
// 14-day retention to the second, and acknowledgements for exactly the manifest's parts.
// `localDigest` is the canonical finalize digest of the manifest.
bool statusProvesFinalization(const RecordingStatus& status, const SpoolManifest& manifest,
                              std::string_view recordingID, std::string_view localDigest);

// The server has not finalized the recording: its upload is still open, so a finalize that never
// took effect may be sent again.
bool statusShowsUploadOpen(const RecordingStatus& status);

}  // namespace lw
