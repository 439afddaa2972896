/*
 * Converts the receipt for an uploaded part to and from JSON, with its value rules gathered in
 * validate. fromJson applies them before it returns, while toJson writes the fields without
 * testing them.
 */
#include "upload_api/RecordingPartAcknowledgement.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

void RecordingPartAcknowledgement::validate() const {
  // The track has no test here because it is already an enum value; an unknown track name fails
  // earlier, while fromJson reads it.
  if (!records::isBoundedIdentifier(recordingID) || !records::isWireCount(sequence) ||
      !records::isLowercaseSHA256Hex(plaintextSHA256) ||
      !records::isRFC3339UTCTimestamp(acceptedAt)) {
    throw RecordingUploadError::malformedResponse();
  }
}

records::WireJson RecordingPartAcknowledgement::toJson() const {
  records::WireJson json = records::WireJson::object();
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
  acknowledgement.sequence = records::int64Member(mapper, "sequence");
  acknowledgement.plaintextSHA256 = mapper.string("plaintext_sha256");
  acknowledgement.acceptedAt = mapper.string("accepted_at");
  // Must follow the five reads above, which tell the mapper the known keys; whatever else the
  // object holds is then refused.
  mapper.finish([] { throw RecordingUploadError::malformedResponse(); });
  acknowledgement.validate();
  return acknowledgement;
}

}  // namespace lw
