#pragma once

// The time zone at the start of a recording: its name and its offset from UTC at that instant.

#include <cstdint>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

struct RecordingStartTimeZone {
  static constexpr std::int64_t kMaxOffsetMinutes = 18 * 60;

  // 1…128 printable ASCII bytes; not looked up in any time-zone database.
  std::string identifier;
  // −1080…1080.
  std::int64_t utcOffsetMinutes = 0;

  bool operator==(const RecordingStartTimeZone&) const = default;

  // Throws RecordingUploadError::invalidRequest.
  static RecordingStartTimeZone validate(std::string identifier, std::int64_t utcOffsetMinutes);
  // The zone as a clock reports it, with its offset in seconds: a whole number of minutes, else
  // invalidRequest; then validate.
  static RecordingStartTimeZone fromOffsetSeconds(std::string identifier,
                                                  std::int64_t utcOffsetSeconds);

  records::WireJson toJson() const;  // "identifier", "utc_offset_minutes"
  // Exactly the two keys, else invalidRequest; member types are json::JsonError; then validate.
  static RecordingStartTimeZone fromJson(const json::Value& value);
};

}  // namespace lw
