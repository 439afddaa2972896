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
  json::ObjectMapper mapper(value);
  RecordingPartAcknowledgement acknowledgement;
  acknowledgement.recordingID = mapper.string("recording_id");
  acknowledgement.track = spoolTrackMember(mapper, "track");
  acknowledgement.sequence = upload_api::int64Member(mapper, "sequence");
  acknowledgement.plaintextSHA256 = mapper.string("plaintext_sha256");
  acknowledgement.acceptedAt = mapper.string("accepted_at");
  mapper.finish([] { throw RecordingUploadError::malformedResponse(); });
  acknowledgement.validate();
  return acknowledgement;
}

}  // namespace lw
