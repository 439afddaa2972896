#pragma once

// What one status read showed of a finalized recording, as the retention rules check it before an
// automatic cleanup of its backup. The upload API's read converts to it (RecordingStatusRead); the
// spool keeps none of it but the proof the sidecar makes of it.

#include <optional>
#include <string>

namespace lw {

struct RetentionStatusObservation {
  std::string recordingID;  // the server's
  std::string clientRecordingID;
  std::optional<std::string> uploadState;
  std::optional<std::string> sourceAvailability;
  std::optional<std::string> canonicalFinalizeSHA256;
  std::optional<std::string> finalizedAt;
  std::optional<std::string> localBackupRetainUntil;
  std::optional<std::string> serverObservedAt;
  // The read was fresh and answered with "Cache-Control: no-store".
  bool cleanupProofAvailable = false;

  bool operator==(const RetentionStatusObservation&) const = default;
};

}  // namespace lw
