#include "spool/RecordingStartTimeZone.h"

#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

RecordingStartTimeZone RecordingStartTimeZone::validate(std::string identifier,
                                                        std::int64_t utcOffsetMinutes) {
  if (identifier.empty() || identifier.size() > 128 ||
      upload_api::containsNonPrintableASCIICharacter(identifier) ||
      utcOffsetMinutes < -kMaxOffsetMinutes || utcOffsetMinutes > kMaxOffsetMinutes) {
    throw RecordingUploadError::invalidRequest();
  }
  return {std::move(identifier), utcOffsetMinutes};
}

upload_api::WireJson RecordingStartTimeZone::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["identifier"] = identifier;
  json["utc_offset_minutes"] = utcOffsetMinutes;
  return json;
}

RecordingStartTimeZone RecordingStartTimeZone::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  std::string identifier = mapper.string("identifier");
  const std::int64_t offset = upload_api::int64Member(mapper, "utc_offset_minutes");
  mapper.finish([] { throw RecordingUploadError::invalidRequest(); });
  return validate(std::move(identifier), offset);
}

}  // namespace lw
