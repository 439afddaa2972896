/*
 * Decodes, checks and encodes a processing attempt reported by the server. fromJson works in three
 * stages, first the key set, then the member types, then the values through validate, and the
 * first stage to fail decides the error. toJson does not test the fields.
 */
#include "upload_api/RecordingProcessingAttempt.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

void RecordingProcessingAttempt::validate() const {
  using namespace records;
  // The version starts at 1, so a default-constructed attempt with version 0 fails. An absent
  // optional passes, while a present one must meet its rule in full. Each field is judged alone:
  // nothing here ties the state to completedAt or errorCode.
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

records::WireJson RecordingProcessingAttempt::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["attempt_id"] = attemptID;
  json["version"] = version;
  json["state"] = state;
  json["created_at"] = createdAt;
  json["updated_at"] = updatedAt;
  // An absent optional leaves its key out, so decoding the output gives an absent value again.
  records::putIfPresent(json, "completed_at", completedAt);
  json["pipeline_revision"] = pipelineRevision;
  records::putIfPresent(json, "result_version_id", resultVersionID);
  records::putIfPresent(json, "error_code", errorCode);
  return json;
}

RecordingProcessingAttempt RecordingProcessingAttempt::fromJson(const json::Value& value) {
  // Unknown keys first; then each member in its turn, an absent one a JSON error.
  json::ObjectMapper mapper(value);
  // Required members use laterOptional too, so that a missing one does not fail until it is read
  // below. An object holding only an unknown key thus gives malformedResponse, not an error about
  // attempt_id.
  const auto attemptID = mapper.laterOptional("attempt_id");
  const auto version = mapper.laterOptional("version");
  const auto state = mapper.laterOptional("state");
  const auto createdAt = mapper.laterOptional("created_at");
  const auto updatedAt = mapper.laterOptional("updated_at");
  const auto completedAt = mapper.laterOptional("completed_at");
  const auto pipelineRevision = mapper.laterOptional("pipeline_revision");
  const auto resultVersionID = mapper.laterOptional("result_version_id");
  const auto errorCode = mapper.laterOptional("error_code");
  mapper.finish([] { throw RecordingUploadError::malformedResponse(); });
  RecordingProcessingAttempt attempt;
  attempt.attemptID = attemptID.string();
  // The key goes along with the value because the value alone does not say which member it came
  // from.
  attempt.version = records::asInt64(version.value(), version.key());
  attempt.state = state.string();
  attempt.createdAt = createdAt.string();
  attempt.updatedAt = updatedAt.string();
  attempt.completedAt = completedAt.optionalString();
  attempt.pipelineRevision = pipelineRevision.string();
  attempt.resultVersionID = resultVersionID.optionalString();
  attempt.errorCode = errorCode.optionalString();
  // Runs once all members have been read, so type errors win over value errors: a version given as
  // text is a JsonError, while a version of 0 is malformedResponse.
  attempt.validate();
  return attempt;
}

}  // namespace lw
