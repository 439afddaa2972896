#include "upload_api/RecordingProcessingAttempt.h"

#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

void RecordingProcessingAttempt::validate() const {
  using namespace upload_api;
  const bool valid = isBoundedIdentifier(attemptID) && version >= 1 && version <= kMaxWireInteger &&
                     isOneOf(state, kStates) && isRFC3339UTCTimestamp(createdAt) &&
                     isRFC3339UTCTimestamp(updatedAt) &&
                     (!completedAt || isRFC3339UTCTimestamp(*completedAt)) &&
                     isBoundedToken(pipelineRevision, 1, 128) &&
                     (!resultVersionID || isBoundedIdentifier(*resultVersionID)) &&
                     (!errorCode || isOneOf(*errorCode, kErrorCodes));
  if (!valid) {
    throw RecordingUploadError::malformedResponse();
  }
}

upload_api::WireJson RecordingProcessingAttempt::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["attempt_id"] = attemptID;
  json["version"] = version;
  json["state"] = state;
  json["created_at"] = createdAt;
  json["updated_at"] = updatedAt;
  upload_api::putIfPresent(json, "completed_at", completedAt);
  json["pipeline_revision"] = pipelineRevision;
  upload_api::putIfPresent(json, "result_version_id", resultVersionID);
  upload_api::putIfPresent(json, "error_code", errorCode);
  return json;
}

RecordingProcessingAttempt RecordingProcessingAttempt::fromJson(const json::Value& value) {
  if (!upload_api::hasOnlyKeys(
          value, {"attempt_id", "version", "state", "created_at", "updated_at", "completed_at",
                  "pipeline_revision", "result_version_id", "error_code"})) {
    throw RecordingUploadError::malformedResponse();
  }
  const json::ObjectReader reader(value);
  RecordingProcessingAttempt attempt;
  attempt.attemptID = reader.string("attempt_id");
  attempt.version = upload_api::int64Member(reader, "version");
  attempt.state = reader.string("state");
  attempt.createdAt = reader.string("created_at");
  attempt.updatedAt = reader.string("updated_at");
  attempt.completedAt = reader.optionalString("completed_at");
  attempt.pipelineRevision = reader.string("pipeline_revision");
  attempt.resultVersionID = reader.optionalString("result_version_id");
  attempt.errorCode = reader.optionalString("error_code");
  attempt.validate();
  return attempt;
}

}  // namespace lw
