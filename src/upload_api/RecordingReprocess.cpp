#include "upload_api/RecordingReprocess.h"

namespace lw {

upload_api::WireJson RecordingReprocessRequest::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["protocol_version"] = protocolVersion;
  return json;
}

upload_api::WireJson RecordingReprocessResponse::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["recording_id"] = recordingID;
  json["attempt"] = attempt.toJson();
  json["server_observed_at"] = serverObservedAt;
  return json;
}

RecordingReprocessResponse RecordingReprocessResponse::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  RecordingReprocessResponse response;
  response.recordingID = reader.string("recording_id");
  response.attempt = RecordingProcessingAttempt::fromJson(reader.object("attempt"));
  response.serverObservedAt = reader.string("server_observed_at");
  return response;
}

}  // namespace lw
