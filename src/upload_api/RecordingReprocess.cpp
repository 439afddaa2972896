/*
 * Encodes the reprocess request and converts its response both ways, leaving the nested attempt to
 * RecordingProcessingAttempt.
 */
#include "upload_api/RecordingReprocess.h"

namespace lw {

records::WireJson RecordingReprocessRequest::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["protocol_version"] = protocolVersion;
  return json;
}

records::WireJson RecordingReprocessResponse::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["recording_id"] = recordingID;
  json["attempt"] = attempt.toJson();
  json["server_observed_at"] = serverObservedAt;
  return json;
}

RecordingReprocessResponse RecordingReprocessResponse::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  RecordingReprocessResponse response;
  response.recordingID = reader.string("recording_id");
  // Strictness changes at this level: an unknown key beside "attempt" is ignored, but one inside
  // it throws malformedResponse. The attempt's values are checked here too, whereas the two
  // strings around it are only read.
  response.attempt = RecordingProcessingAttempt::fromJson(reader.object("attempt"));
  response.serverObservedAt = reader.string("server_observed_at");
  return response;
}

}  // namespace lw
