#pragma once

// "retention-state.json": the durable record, per recording, of how far its transfer has come,
// whether the server confirmed its finalization, and whether, why and when its local backup may
// go or went. A sidecar only comes into being through `validated` (also when read from the
// file), so every sidecar in memory keeps every consistency rule; each step builds a new one and
// the spool saves it over the old file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "core/Time.h"
#include "records/WireJson.h"
#include "spool/RetentionStatusObservation.h"

namespace lw {

class RecordingRetentionSidecar {
 public:
  struct Transfer {
    enum class State {
      localOnly,
      waitingForConnection,
      queued,
      uploading,
      retryScheduled,
      finalizationActionRequired,
      finalizedBackupRetained,
      backupRemoved,
    };

    State state = State::localOnly;
    std::int64_t acceptedPartCount = 0;     // parts of the manifest the server has accepted
    std::int64_t totalPartCount = 0;        // parts in the manifest
    std::optional<std::string> retryAfter;  // earliest time of the next attempt

    bool operator==(const Transfer&) const = default;
  };

  struct Finalization {
    enum class State { notStarted, unknownOutcome, confirmed, actionRequired };

    State state = State::notStarted;
    // The canonical finalize digest the finalization was sent with.
    std::optional<std::string> canonicalFinalizeSHA256;

    bool operator==(const Finalization&) const = default;
  };

  // The evidence that the server holds the recording, as one fresh status read gave it.
  struct AutomaticCleanupProof {
    std::string recordingID;
    std::string canonicalFinalizeSHA256;
    std::string serverObservedAt;      // as the server wrote it
    std::string sourceAvailability;    // always "available"
    std::string requestCacheControl;   // always "no-cache"
    std::string responseCacheControl;  // always "no-store"

    bool operator==(const AutomaticCleanupProof&) const = default;
  };

  // Why and when the removal of the backup was prepared.
  struct CleanupTombstone {
    enum class Reason { automaticAfterRetention, automaticAfterConfirmation, explicitUserDelete };

    Reason reason = Reason::automaticAfterConfirmation;
    std::string preparedAt;
    std::optional<AutomaticCleanupProof> automaticProof;
    std::optional<std::string> explicitUserConfirmationAt;
    std::optional<std::string> explicitUserConfirmationEvidenceID;

    bool operator==(const CleanupTombstone&) const = default;
  };

  struct Retention {
    enum class State { notEligible, retained, cleanupPending, removed };

    // What stays known of the recording once its backup is gone.
    struct Receipt {
      std::string deviceID;
      std::string deploymentID;
      std::optional<std::string> startedAt;
      std::optional<std::int64_t> durationSeconds;  // whole seconds

      bool operator==(const Receipt&) const = default;
      // Identifiers for both ids, a timestamp or nothing, a count or nothing.
      bool isValid() const;
    };

    State state = State::notEligible;
    std::optional<std::string> finalizedAt;  // the server's finalization time
    std::optional<std::string> retainUntil;  // end of the retention period the server reported
    std::optional<CleanupTombstone> cleanupTombstone;
    std::optional<std::string> removedAt;
    std::optional<Receipt> receipt;

    bool operator==(const Retention&) const = default;
    // notEligible with nothing else recorded: every state before a confirmed finalization.
    bool isEmpty() const;
  };

  static constexpr std::int64_t kFormatVersion = 1;

  // Checks every rule — identifiers, counts, timestamps, digest, receipt, the combinations a
  // transfer state allows, the 14-day retention period and the tombstone — and throws
  // RecordingUploadError::invalidRequest on the first that fails.
  static RecordingRetentionSidecar validated(std::string clientRecordingID,
                                             std::optional<std::string> serverRecordingID,
                                             Transfer transfer, Finalization finalization,
                                             Retention retention);

  std::int64_t formatVersion() const { return formatVersion_; }
  const std::string& clientRecordingID() const { return clientRecordingID_; }
  const std::optional<std::string>& serverRecordingID() const { return serverRecordingID_; }
  const Transfer& transfer() const { return transfer_; }
  const Finalization& finalization() const { return finalization_; }
  const Retention& retention() const { return retention_; }

  bool operator==(const RecordingRetentionSidecar&) const = default;

  // The cleanup transitions. Each returns the next sidecar, or throws invalidRequest when its
  // starting state or another precondition does not hold; times it records are written with
  // milliseconds.
  //
  // retained → cleanupPending on a fresh status read that shows the server holds exactly this
  // finalized recording. Does not wait for the retention period to end.
  RecordingRetentionSidecar preparingAutomaticCleanup(const RetentionStatusObservation& status,
                                                      Retention::Receipt receipt,
                                                      WallDate now) const;
  // retained → cleanupPending on the user's confirmed request.
  RecordingRetentionSidecar preparingExplicitUserDelete(WallDate confirmedAt,
                                                        std::string evidenceID,
                                                        Retention::Receipt receipt,
                                                        WallDate now) const;
  // cleanupPending → removed, once the backup's files are gone.
  RecordingRetentionSidecar markingBackupRemoved(WallDate now) const;

  // Present keys only, never null; "format_version" always.
  records::WireJson toJson() const;
  // Unknown keys anywhere, and an "automatic_proof" without exactly its six keys, are
  // invalidRequest before any value is read; missing or mistyped values and unknown enumeration
  // texts are json::JsonError; null optional values read as absent; then "format_version" must
  // be 1 and the fields pass `validated`.
  static RecordingRetentionSidecar fromJson(const json::Value& value);

 private:
  RecordingRetentionSidecar(std::string clientRecordingID,
                            std::optional<std::string> serverRecordingID, Transfer transfer,
                            Finalization finalization, Retention retention);

  std::int64_t formatVersion_ = kFormatVersion;
  std::string clientRecordingID_;
  std::optional<std::string> serverRecordingID_;
  Transfer transfer_;
  Finalization finalization_;
  Retention retention_;
};

// `retainUntil` lies exactly the 14-day retention period after `finalizedAt`, both RFC 3339 UTC
// timestamps; false for an absent or unreadable one.
bool isExactRetentionPeriod(const std::optional<std::string>& finalizedAt,
                            const std::optional<std::string>& retainUntil);

// The file spellings ("local_only", "unknown_outcome", "cleanup_pending", …).
std::string_view toString(RecordingRetentionSidecar::Transfer::State state);
std::string_view toString(RecordingRetentionSidecar::Finalization::State state);
std::string_view toString(RecordingRetentionSidecar::Retention::State state);
std::string_view toString(RecordingRetentionSidecar::CleanupTombstone::Reason reason);
// Exact and case-sensitive; nullopt for any other text.
std::optional<RecordingRetentionSidecar::Transfer::State> parseTransferState(std::string_view text);
std::optional<RecordingRetentionSidecar::Finalization::State> parseFinalizationState(
    std::string_view text);
std::optional<RecordingRetentionSidecar::Retention::State> parseRetentionState(
    std::string_view text);
std::optional<RecordingRetentionSidecar::CleanupTombstone::Reason> parseCleanupReason(
    std::string_view text);

}  // namespace lw
