/*
 * Builds the identity of an operation from three strings and converts it to and from JSON. Only
 * validated tests the strings; toJson and fromJson carry them as they stand.
 */
#include "upload_api/RecordingOperationIdentity.h"

#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

RecordingOperationIdentity RecordingOperationIdentity::validated(std::string clientRecordingID,
                                                                 std::string operation,
                                                                 std::string idempotencyKey) {
  if (!upload_api::isBoundedIdentifier(clientRecordingID) ||
      !upload_api::isValidIdempotencyKey(idempotencyKey) ||
      !upload_api::isValidOperationName(operation)) {
    throw RecordingUploadError::invalidRequest();
  }
  // Moving has to wait until the checks above have read the strings.
  return {std::move(clientRecordingID), std::move(operation), std::move(idempotencyKey)};
}

upload_api::WireJson RecordingOperationIdentity::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  // These keys are camelCase, unlike the snake_case of the upload records, and must stay equal to
  // those fromJson reads.
  json["clientRecordingID"] = clientRecordingID;
  json["operation"] = operation;
  json["idempotencyKey"] = idempotencyKey;
  return json;
}

RecordingOperationIdentity RecordingOperationIdentity::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  // Filled by position, so the order here must follow the order of the fields.
  return {reader.string("clientRecordingID"), reader.string("operation"),
          reader.string("idempotencyKey")};
}

}  // namespace lw
