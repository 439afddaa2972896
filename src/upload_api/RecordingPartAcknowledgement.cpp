#include "upload_api/RecordingPartAcknowledgement.h"

#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

void RecordingPartAcknowledgement::validate() const {
  if (!upload_api::isBoundedIdentifier(recordingID) || !upload_api::isWireCount(sequence) ||
      !upload_api::isLowercaseSHA256Hex(plaintextSHA256) ||
      !upload_api::isRFC3339UTCTimestamp(acceptedAt)) {
    throw RecordingUploadError::malformedResponse();
  }
}

upload_api::WireJson RecordingPartAcknowledgement::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["recording_id"] = recordingID;
  json["track"] = toString(track);
  json["sequence"] = sequence;
  json["plaintext_sha256"] = plaintextSHA256;
  json["accepted_at"] = acceptedAt;
  return json;
}

RecordingPartAcknowledgement RecordingPartAcknowledgement::fromJson(const json::Value& value) {
  if (!upload_api::hasExactKeys(
          value, {"recording_id", "track", "sequence", "plaintext_sha256", "accepted_at"})) {
    throw RecordingUploadError::malformedResponse();
  }
  const json::ObjectReader reader(value);
  RecordingPartAcknowledgement acknowledgement;
  acknowledgement.recordingID = reader.string("recording_id");
  acknowledgement.track = spoolTrackMember(reader, "track");
  acknowledgement.sequence = upload_api::int64Member(reader, "sequence");
  acknowledgement.plaintextSHA256 = reader.string("plaintext_sha256");
  acknowledgement.acceptedAt = reader.string("accepted_at");
  acknowledgement.validate();
  return acknowledgement;
}

}  // namespace lw
