/*
 * Builds the zone of a recording's start from a clock reading or from JSON; both paths end in
 * `validate`, so they meet the same limits.
 */
#include "spool/RecordingStartTimeZone.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

RecordingStartTimeZone RecordingStartTimeZone::validate(std::string identifier,
                                                        std::int64_t utcOffsetMinutes) {
  if (identifier.empty() || identifier.size() > 128 ||
      records::containsNonPrintableASCIICharacter(identifier) ||
      utcOffsetMinutes < -kMaxOffsetMinutes || utcOffsetMinutes > kMaxOffsetMinutes) {
    throw RecordingUploadError::invalidRequest();
  }
  return {std::move(identifier), utcOffsetMinutes};
}

RecordingStartTimeZone RecordingStartTimeZone::fromOffsetSeconds(std::string identifier,
                                                                 std::int64_t utcOffsetSeconds) {
  // A part minute is refused, not rounded: 19800 seconds gives 330 minutes, 19830 throws. The
  // remainder of a negative offset is negative or zero, so `!= 0` catches -19830 too.
  if (utcOffsetSeconds % 60 != 0) throw RecordingUploadError::invalidRequest();
  return validate(std::move(identifier), utcOffsetSeconds / 60);
}

records::WireJson RecordingStartTimeZone::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["identifier"] = identifier;
  json["utc_offset_minutes"] = utcOffsetMinutes;
  return json;
}

RecordingStartTimeZone RecordingStartTimeZone::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  std::string identifier = mapper.string("identifier");
  const std::int64_t offset = records::int64Member(mapper, "utc_offset_minutes");
  // Comes after both reads, so a key beyond those two is refused before the values are checked.
  mapper.finish([] { throw RecordingUploadError::invalidRequest(); });
  return validate(std::move(identifier), offset);
}

}  // namespace lw
