#pragma once

// The clock a recording's part and gap offsets are measured on.

#include <cstdint>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

struct SpoolTimeline {
  // The only timeline a recording carries: version 1 on the monotonic relative clock.
  static constexpr std::int64_t kVersion = 1;
  static constexpr std::string_view kClock = "monotonic_relative_ns";

  std::int64_t version = kVersion;
  std::string clock{kClock};

  bool operator==(const SpoolTimeline&) const = default;

  records::WireJson toJson() const;  // "version", "clock"
  // Exactly {"version", "clock"}, else SpoolError (invalidManifest); member types are
  // json::JsonError. The values are checked by the records that carry the timeline.
  static SpoolTimeline fromJson(const json::Value& value);
};

}  // namespace lw
