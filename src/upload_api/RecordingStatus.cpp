#include "upload_api/RecordingStatus.h"

#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

namespace {

using upload_api::isBoundedIdentifier;
using upload_api::isOneOf;
using upload_api::isRFC3339UTCTimestamp;

[[noreturn]] void malformed() { throw RecordingUploadError::malformedResponse(); }

bool isOptionalTimestamp(const std::optional<std::string>& value) {
  return !value || isRFC3339UTCTimestamp(*value);
}

template <std::size_t N>
bool isOptionalOneOf(const std::optional<std::string>& value,
                     const std::array<std::string_view, N>& values) {
  return !value || isOneOf(*value, values);
}

}  // namespace

void RecordingCaptureLifecycle::validate(const std::set<std::string>& presentKeys) const {
  if (!isRFC3339UTCTimestamp(serverObservedAt)) {
    malformed();
  }
  if (associationKind == "ad_hoc" && state == "not_applicable") {
    const std::set<std::string> shape = {"association_kind", "state", "server_observed_at"};
    if (presentKeys != shape || claimStatus || terminalAt) {
      malformed();
    }
    return;
  }
  if (associationKind == "associated_desktop" && state == "active") {
    const std::set<std::string> shape = {"association_kind", "state", "claim_status",
                                         "server_observed_at"};
    if (presentKeys != shape || claimStatus != "active" || terminalAt) {
      malformed();
    }
    return;
  }
  if (associationKind == "associated_desktop" &&
      (state == "claim_lost" || state == "capture_cancelled" || state == "finalized")) {
    const std::set<std::string> shape = {"association_kind", "state", "claim_status", "terminal_at",
                                         "server_observed_at"};
    if (presentKeys != shape || (claimStatus != "released" && claimStatus != "expired") ||
        !terminalAt || !isRFC3339UTCTimestamp(*terminalAt)) {
      malformed();
    }
    return;
  }
  malformed();
}

upload_api::WireJson RecordingCaptureLifecycle::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["association_kind"] = associationKind;
  json["state"] = state;
  upload_api::putIfPresent(json, "claim_status", claimStatus);
  upload_api::putIfPresent(json, "terminal_at", terminalAt);
  json["server_observed_at"] = serverObservedAt;
  return json;
}

RecordingCaptureLifecycle RecordingCaptureLifecycle::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  RecordingCaptureLifecycle lifecycle;
  lifecycle.associationKind = reader.string("association_kind");
  lifecycle.state = reader.string("state");
  lifecycle.claimStatus = reader.optionalString("claim_status");
  lifecycle.terminalAt = reader.optionalString("terminal_at");
  lifecycle.serverObservedAt = reader.string("server_observed_at");
  lifecycle.validate(upload_api::presentKeys(value));
  return lifecycle;
}

void RecordingStatus::validate() const {
  const bool fieldsValid =
      isBoundedIdentifier(recordingID) && isBoundedIdentifier(clientRecordingID) &&
      isOneOf(status, kStatuses) && isOptionalOneOf(uploadState, kUploadStates) &&
      isOptionalOneOf(processingState, kProcessingStates) &&
      isOptionalOneOf(sourceAvailability, kSourceAvailabilities) &&
      (!captureClaimID || isBoundedIdentifier(*captureClaimID)) &&
      (!meetingID || isBoundedIdentifier(*meetingID)) &&
      (!canonicalFinalizeSHA256 || upload_api::isLowercaseSHA256Hex(*canonicalFinalizeSHA256)) &&
      isOptionalTimestamp(finalizedAt) && isOptionalTimestamp(serverObservedAt) &&
      isOptionalTimestamp(localBackupRetainUntil) &&
      isOptionalOneOf(actionRequiredCode, kActionRequiredCodes) &&
      captureClaimID.has_value() == meetingID.has_value();
  if (!fieldsValid) {
    malformed();
  }
  if (captureLifecycle) {
    const bool associated =
        captureLifecycle->associationKind == "associated_desktop" && captureClaimID;
    const bool adHoc = captureLifecycle->associationKind == "ad_hoc" && !captureClaimID;
    if (!associated && !adHoc) {
      malformed();
    }
  } else if (captureClaimID) {
    malformed();
  }
  for (const RecordingPartAcknowledgement& part : acceptedParts) {
    part.validate();
  }
  if (latestProcessingAttempt) {
    latestProcessingAttempt->validate();
  }
}

upload_api::WireJson RecordingStatus::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["recording_id"] = recordingID;
  json["client_recording_id"] = clientRecordingID;
  upload_api::putIfPresent(json, "capture_claim_id", captureClaimID);
  upload_api::putIfPresent(json, "meeting_id", meetingID);
  json["status"] = status;
  upload_api::WireJson parts = upload_api::WireJson::array();
  for (const RecordingPartAcknowledgement& part : acceptedParts) {
    parts.push_back(part.toJson());
  }
  json["accepted_parts"] = std::move(parts);
  json["continuation_allowed"] = continuationAllowed;
  upload_api::putIfPresent(json, "upload_state", uploadState);
  upload_api::putIfPresent(json, "processing_state", processingState);
  upload_api::putIfPresent(json, "source_availability", sourceAvailability);
  upload_api::putIfPresent(json, "canonical_finalize_sha256", canonicalFinalizeSHA256);
  upload_api::putIfPresent(json, "finalized_at", finalizedAt);
  upload_api::putIfPresent(json, "server_observed_at", serverObservedAt);
  upload_api::putIfPresent(json, "local_backup_retain_until", localBackupRetainUntil);
  if (latestProcessingAttempt) {
    json["latest_processing_attempt"] = latestProcessingAttempt->toJson();
  }
  upload_api::putIfPresent(json, "action_required_code", actionRequiredCode);
  if (captureLifecycle) {
    json["capture_lifecycle"] = captureLifecycle->toJson();
  }
  return json;
}

RecordingStatus RecordingStatus::fromJson(const json::Value& value) {
  if (!upload_api::hasOnlyKeys(
          value, {"recording_id", "client_recording_id", "capture_claim_id", "meeting_id", "status",
                  "accepted_parts", "continuation_allowed", "upload_state", "processing_state",
                  "source_availability", "canonical_finalize_sha256", "finalized_at",
                  "server_observed_at", "local_backup_retain_until", "latest_processing_attempt",
                  "action_required_code", "capture_lifecycle"})) {
    malformed();
  }
  const json::ObjectReader reader(value);
  RecordingStatus status;
  status.recordingID = reader.string("recording_id");
  status.clientRecordingID = reader.string("client_recording_id");
  status.captureClaimID = reader.optionalString("capture_claim_id");
  status.meetingID = reader.optionalString("meeting_id");
  status.status = reader.string("status");
  for (const json::Value& part : reader.array("accepted_parts")) {
    status.acceptedParts.push_back(RecordingPartAcknowledgement::fromJson(part));
  }
  status.continuationAllowed = reader.boolean("continuation_allowed");
  status.uploadState = reader.optionalString("upload_state");
  status.processingState = reader.optionalString("processing_state");
  status.sourceAvailability = reader.optionalString("source_availability");
  status.canonicalFinalizeSHA256 = reader.optionalString("canonical_finalize_sha256");
  status.finalizedAt = reader.optionalString("finalized_at");
  status.serverObservedAt = reader.optionalString("server_observed_at");
  status.localBackupRetainUntil = reader.optionalString("local_backup_retain_until");
  if (reader.has("latest_processing_attempt") && !reader.isNull("latest_processing_attempt")) {
    status.latestProcessingAttempt =
        RecordingProcessingAttempt::fromJson(reader.object("latest_processing_attempt"));
  }
  status.actionRequiredCode = reader.optionalString("action_required_code");
  if (reader.has("capture_lifecycle") && !reader.isNull("capture_lifecycle")) {
    status.captureLifecycle =
        RecordingCaptureLifecycle::fromJson(reader.object("capture_lifecycle"));
  }
  status.validate();
  return status;
}

}  // namespace lw
