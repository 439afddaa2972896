#include "records/RecordingOperationIdentity.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

RecordingOperationIdentity RecordingOperationIdentity::validated(std::string clientRecordingID,
                                                                 std::string operation,
                                                                 std::string idempotencyKey) {
  if (!records::isBoundedIdentifier(clientRecordingID) ||
      !records::isValidIdempotencyKey(idempotencyKey) ||
      !records::isValidOperationName(operation)) {
    throw RecordingUploadError::invalidRequest();
  }
  return {std::move(clientRecordingID), std::move(operation), std::move(idempotencyKey)};
}

records::WireJson RecordingOperationIdentity::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["clientRecordingID"] = clientRecordingID;
  json["operation"] = operation;
  json["idempotencyKey"] = idempotencyKey;
  return json;
}

RecordingOperationIdentity RecordingOperationIdentity::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  return {reader.string("clientRecordingID"), reader.string("operation"),
          reader.string("idempotencyKey")};
}

}  // namespace lw
