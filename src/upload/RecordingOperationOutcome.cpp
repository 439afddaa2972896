#include "upload/RecordingOperationOutcome.h"

#include "core/Check.h"

namespace lw {

records::WireJson RecordingReadIdentity::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["clientRecordingID"] = clientRecordingID;
  json["recordingID"] = recordingID;
  json["fresh"] = fresh;
  return json;
}

RecordingReadIdentity RecordingReadIdentity::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  return {reader.string("clientRecordingID"), reader.string("recordingID"), reader.boolean("fresh")};
}

std::string_view toString(RecordingTerminalReason reason) {
  switch (reason) {
    case RecordingTerminalReason::revoked: return "revoked";
    case RecordingTerminalReason::recoveryExpired: return "recovery_expired";
    case RecordingTerminalReason::authorizationUnavailable: return "authorization_unavailable";
    case RecordingTerminalReason::rejected: return "rejected";
    case RecordingTerminalReason::invalidRequest: return "invalid_request";
    case RecordingTerminalReason::malformedServerResponse: return "malformed_server_response";
    case RecordingTerminalReason::cancelled: return "cancelled";
  }
  LW_UNREACHABLE("every reason is listed above");
}

}  // namespace lw
