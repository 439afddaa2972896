#pragma once

// The server's view of one recording: the answer to create, status read and finalize, and to
// the claim client's create. Every check fails as RecordingUploadError::malformedResponse.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/RetentionStatusObservation.h"
#include "upload_api/RecordingPartAcknowledgement.h"
#include "upload_api/RecordingProcessingAttempt.h"

namespace lw {

// The state of an associated capture's claim. Its allowed key set depends on its state, so
// only its decoder, which sees the keys present, can validate it.
struct RecordingCaptureLifecycle {
  std::string associationKind;
  std::string state;
  std::optional<std::string> claimStatus;
  std::optional<std::string> terminalAt;
  std::string serverObservedAt;

  bool operator==(const RecordingCaptureLifecycle&) const = default;

  // One of three shapes — ad hoc, claim held, claim ended — each with its exact key set
  // (null-valued keys count as present). Throws malformedResponse.
  void validate(const std::set<std::string>& presentKeys) const;

  // "association_kind", "state", then "claim_status" and "terminal_at" when present, then
  // "server_observed_at".
  records::WireJson toJson() const;
  // Reads the members (json::JsonError for missing or mistyped ones), then validate with the
  // keys present; unknown keys are caught by the shapes' exact key sets.
  static RecordingCaptureLifecycle fromJson(const json::Value& value);
};

struct RecordingStatus {
  static constexpr std::array<std::string_view, 10> kStatuses = {
      "created",    "recording", "uploading", "finalizing",      "finalized",
      "processing", "ready",     "partial",   "action_required", "deleted"};
  static constexpr std::array<std::string_view, 5> kUploadStates = {
      "created", "accepting_parts", "finalized", "reuploading", "action_required"};
  static constexpr std::array<std::string_view, 7> kProcessingStates = {
      "not_requested",           "queued", "processing", "ready", "failed", "action_required",
      "source_reupload_required"};
  static constexpr std::array<std::string_view, 2> kSourceAvailabilities = {"available",
                                                                            "unavailable"};
  static constexpr std::array<std::string_view, 6> kActionRequiredCodes = {
      "digest_conflict",
      "missing_parts",
      "unsupported_client_for_continuation",
      "device_revoked",
      "unrecoverable_local_state",
      "source_reupload_required"};

  std::string recordingID;
  std::string clientRecordingID;
  std::string status;
  std::vector<RecordingPartAcknowledgement> acceptedParts;
  bool continuationAllowed = false;
  std::optional<std::string> uploadState;
  std::optional<std::string> processingState;
  std::optional<std::string> sourceAvailability;
  std::optional<std::string> canonicalFinalizeSHA256;
  std::optional<std::string> finalizedAt;
  std::optional<std::string> serverObservedAt;
  std::optional<std::string> localBackupRetainUntil;
  std::optional<std::string> actionRequiredCode;
  std::optional<std::string> captureClaimID;
  std::optional<std::string> meetingID;
  std::optional<RecordingCaptureLifecycle> captureLifecycle;
  std::optional<RecordingProcessingAttempt> latestProcessingAttempt;

  bool operator==(const RecordingStatus&) const = default;

  // Field rules and the claim pairing rules; cross-field rules about finalization belong to
  // the callers that act on the status. Throws malformedResponse.
  void validate() const;

  // The five required keys always, optional ones when present, in the wire order.
  records::WireJson toJson() const;
  // Closed set of the 17 keys, else malformedResponse; null optional members read as absent;
  // member types are json::JsonError; nested errors pass through; then validate.
  static RecordingStatus fromJson(const json::Value& value);
};

// A validated status, and whether this read may serve as the proof for removing the local
// backup: true only for a fresh read answered with "Cache-Control: no-store".
struct RecordingStatusRead {
  RecordingStatus status;
  bool cleanupProofAvailable = false;

  bool operator==(const RecordingStatusRead&) const = default;

  // What the spool's retention rules check of the read before an automatic cleanup. Implicit, so
  // that a read goes to the spool as it is.
  operator RetentionStatusObservation() const;
};

}  // namespace lw
