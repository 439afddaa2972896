/*
 * Decodes, checks and encodes the server's status of a recording, including its nested capture
 * lifecycle, part receipts and latest processing attempt. fromJson closes the key set, reads the
 * members, lets each nested record decode and check itself, and ends with validate, which adds the
 * rules that span several fields. The lifecycle is checked against the exact set of keys received,
 * so its validate takes that set as an argument. A status that has been read can also be converted
 * into the observation used for retention.
 */
#include "upload_api/RecordingStatus.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

using records::isBoundedIdentifier;
using records::isOneOf;
using records::isRFC3339UTCTimestamp;

// Being noreturn, it ends a branch without a return after it. It is also handed to the mapper as
// the action for unknown keys.
[[noreturn]] void malformed() { throw RecordingUploadError::malformedResponse(); }

bool isOptionalTimestamp(const std::optional<std::string>& value) {
  return !value || isRFC3339UTCTimestamp(*value);
}

// N is deduced from the array, so lists of different lengths share this one helper.
template <std::size_t N>
bool isOptionalOneOf(const std::optional<std::string>& value,
                     const std::array<std::string_view, N>& values) {
  return !value || isOneOf(*value, values);
}

}  // namespace

// Accepts three shapes, each fixed by the association kind and state together with the exact keys.
// A branch that matches kind and state settles the result by returning or throwing, so a later
// shape is never tried.
void RecordingCaptureLifecycle::validate(const std::set<std::string>& presentKeys) const {
  if (!isRFC3339UTCTimestamp(serverObservedAt)) {
    malformed();
  }
  if (associationKind == "ad_hoc" && state == "not_applicable") {
    const std::set<std::string> shape = {"association_kind", "state", "server_observed_at"};
    // The fields are tested as well as the keys because the key set is the caller's argument and
    // could differ from what the fields hold.
    if (presentKeys != shape || claimStatus || terminalAt) {
      malformed();
    }
    return;
  }
  if (associationKind == "associated_desktop" && state == "active") {
    const std::set<std::string> shape = {"association_kind", "state", "claim_status",
                                         "server_observed_at"};
    // An absent claimStatus compares unequal to "active", so this also refuses a missing value
    // without a separate test.
    if (presentKeys != shape || claimStatus != "active" || terminalAt) {
      malformed();
    }
    return;
  }
  if (associationKind == "associated_desktop" &&
      (state == "claim_lost" || state == "capture_cancelled" || state == "finalized")) {
    const std::set<std::string> shape = {"association_kind", "state", "claim_status", "terminal_at",
                                         "server_observed_at"};
    // An absent claimStatus differs from both words and so fails here. terminalAt is tested for
    // presence before it is dereferenced.
    if (presentKeys != shape || (claimStatus != "released" && claimStatus != "expired") ||
        !terminalAt || !isRFC3339UTCTimestamp(*terminalAt)) {
      malformed();
    }
    return;
  }
  // Reached by any pair of kind and state not listed above, such as "ad_hoc" with "active".
  malformed();
}

records::WireJson RecordingCaptureLifecycle::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["association_kind"] = associationKind;
  json["state"] = state;
  records::putIfPresent(json, "claim_status", claimStatus);
  records::putIfPresent(json, "terminal_at", terminalAt);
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
  // The reader does not refuse unknown keys, but the shape comparison does: an ad-hoc lifecycle
  // with one extra key has four keys where three are expected. The set must come from the same
  // value the fields were read from.
  lifecycle.validate(records::presentKeys(value));
  return lifecycle;
}

void RecordingStatus::validate() const {
  // Absent optionals pass, present ones must meet their rule. The last condition makes the claim
  // id and the meeting id a pair: both present or both absent.
  const bool fieldsValid =
      isBoundedIdentifier(recordingID) && isBoundedIdentifier(clientRecordingID) &&
      isOneOf(status, kStatuses) && isOptionalOneOf(uploadState, kUploadStates) &&
      isOptionalOneOf(processingState, kProcessingStates) &&
      isOptionalOneOf(sourceAvailability, kSourceAvailabilities) &&
      (!captureClaimID || isBoundedIdentifier(*captureClaimID)) &&
      (!meetingID || isBoundedIdentifier(*meetingID)) &&
      (!canonicalFinalizeSHA256 || records::isLowercaseSHA256Hex(*canonicalFinalizeSHA256)) &&
      isOptionalTimestamp(finalizedAt) && isOptionalTimestamp(serverObservedAt) &&
      isOptionalTimestamp(localBackupRetainUntil) &&
      isOptionalOneOf(actionRequiredCode, kActionRequiredCodes) &&
      captureClaimID.has_value() == meetingID.has_value();
  if (!fieldsValid) {
    malformed();
  }
  // Ties the lifecycle to the claim id. An associated lifecycle needs a claim and an ad-hoc one
  // must have none; without a lifecycle there may be no claim either, so a status with neither
  // passes. The lifecycle's own shape is not tested here, as that takes the key set available in
  // its fromJson.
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
  // Receipts and attempts that came through fromJson have passed these checks already; repeating
  // them covers a status whose fields were filled in directly.
  for (const RecordingPartAcknowledgement& part : acceptedParts) {
    part.validate();
  }
  if (latestProcessingAttempt) {
    latestProcessingAttempt->validate();
  }
}

records::WireJson RecordingStatus::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["recording_id"] = recordingID;
  json["client_recording_id"] = clientRecordingID;
  records::putIfPresent(json, "capture_claim_id", captureClaimID);
  records::putIfPresent(json, "meeting_id", meetingID);
  json["status"] = status;
  // Built as an array from the start, so a status without parts writes an empty list and keeps the
  // key, which fromJson requires.
  records::WireJson parts = records::WireJson::array();
  for (const RecordingPartAcknowledgement& part : acceptedParts) {
    parts.push_back(part.toJson());
  }
  json["accepted_parts"] = std::move(parts);
  json["continuation_allowed"] = continuationAllowed;
  records::putIfPresent(json, "upload_state", uploadState);
  records::putIfPresent(json, "processing_state", processingState);
  records::putIfPresent(json, "source_availability", sourceAvailability);
  records::putIfPresent(json, "canonical_finalize_sha256", canonicalFinalizeSHA256);
  records::putIfPresent(json, "finalized_at", finalizedAt);
  records::putIfPresent(json, "server_observed_at", serverObservedAt);
  records::putIfPresent(json, "local_backup_retain_until", localBackupRetainUntil);
  if (latestProcessingAttempt) {
    json["latest_processing_attempt"] = latestProcessingAttempt->toJson();
  }
  records::putIfPresent(json, "action_required_code", actionRequiredCode);
  if (captureLifecycle) {
    json["capture_lifecycle"] = captureLifecycle->toJson();
  }
  return json;
}

RecordingStatus RecordingStatus::fromJson(const json::Value& value) {
  // Unknown keys first; then each member in its turn, an absent one a JSON error.
  json::ObjectMapper mapper(value);
  // These locals only note the members; no value is read until finish has accepted the key set.
  // Each key that toJson can write must be listed here, or a status would be refused on reading
  // back.
  const auto recordingID = mapper.laterOptional("recording_id");
  const auto clientRecordingID = mapper.laterOptional("client_recording_id");
  const auto captureClaimID = mapper.laterOptional("capture_claim_id");
  const auto meetingID = mapper.laterOptional("meeting_id");
  const auto statusMember = mapper.laterOptional("status");
  const auto acceptedParts = mapper.laterOptional("accepted_parts");
  const auto continuationAllowed = mapper.laterOptional("continuation_allowed");
  const auto uploadState = mapper.laterOptional("upload_state");
  const auto processingState = mapper.laterOptional("processing_state");
  const auto sourceAvailability = mapper.laterOptional("source_availability");
  const auto canonicalFinalizeSHA256 = mapper.laterOptional("canonical_finalize_sha256");
  const auto finalizedAt = mapper.laterOptional("finalized_at");
  const auto serverObservedAt = mapper.laterOptional("server_observed_at");
  const auto localBackupRetainUntil = mapper.laterOptional("local_backup_retain_until");
  const auto latestProcessingAttempt = mapper.laterOptional("latest_processing_attempt");
  const auto actionRequiredCode = mapper.laterOptional("action_required_code");
  const auto captureLifecycle = mapper.laterOptional("capture_lifecycle");
  mapper.finish(malformed);
  RecordingStatus status;
  status.recordingID = recordingID.string();
  status.clientRecordingID = clientRecordingID.string();
  status.captureClaimID = captureClaimID.optionalString();
  status.meetingID = meetingID.optionalString();
  status.status = statusMember.string();
  // One receipt that fails to decode ends the whole read, so a status never comes back with part
  // of its list.
  for (const json::Value& part : acceptedParts.array()) {
    status.acceptedParts.push_back(RecordingPartAcknowledgement::fromJson(part));
  }
  status.continuationAllowed = continuationAllowed.boolean();
  status.uploadState = uploadState.optionalString();
  status.processingState = processingState.optionalString();
  status.sourceAvailability = sourceAvailability.optionalString();
  status.canonicalFinalizeSHA256 = canonicalFinalizeSHA256.optionalString();
  status.finalizedAt = finalizedAt.optionalString();
  status.serverObservedAt = serverObservedAt.optionalString();
  status.localBackupRetainUntil = localBackupRetainUntil.optionalString();
  // The presence test keeps an absent attempt from being read as an object, which would turn an
  // optional member into a required one. The lifecycle below is handled the same way.
  if (latestProcessingAttempt.isPresent()) {
    status.latestProcessingAttempt =
        RecordingProcessingAttempt::fromJson(latestProcessingAttempt.object());
  }
  status.actionRequiredCode = actionRequiredCode.optionalString();
  if (captureLifecycle.isPresent()) {
    status.captureLifecycle = RecordingCaptureLifecycle::fromJson(captureLifecycle.object());
  }
  // Has to come last, since it compares fields with each other, such as the claim id with the
  // lifecycle.
  status.validate();
  return status;
}

// Lets a status read be passed where a retention observation is expected. The values are placed by
// position, and many are optional strings, so two swapped entries may still compile. Note that
// localBackupRetainUntil comes before serverObservedAt here, the reverse of their order in toJson.
// The last value comes from the read itself, not from the status.
RecordingStatusRead::operator RetentionStatusObservation() const {
  return {status.recordingID,
          status.clientRecordingID,
          status.uploadState,
          status.sourceAvailability,
          status.canonicalFinalizeSHA256,
          status.finalizedAt,
          status.localBackupRetainUntil,
          status.serverObservedAt,
          cleanupProofAvailable};
}

}  // namespace lw
