#pragma once

// A stretch of one track without captured audio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/SpoolTrack.h"

namespace lw {

struct SpoolGap {
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  std::optional<std::uint64_t> startOffsetNanoseconds;
  std::optional<std::uint64_t> durationNanoseconds;
  // A spelling of CaptureGapReason, compared exactly.
  std::string reason;

  bool operator==(const SpoolGap&) const = default;

  // The finalize and manifest rules: both nanosecond values present, start 0…2^53 − 1,
  // duration 1…2^53 − 1, milliseconds 0…2^53 − 1 and equal to the truncated nanoseconds,
  // a known reason.
  bool isValid() const;

  // Keys in the order "track", "start_offset_ms", "duration_ms", "start_offset_ns",
  // "duration_ns", "reason"; absent values are left out.
  records::WireJson toJson() const;
  // Exactly the six keys, else SpoolError (invalidManifest); the nanosecond values may be null.
  // Member types and an unknown track are json::JsonError. No range rules.
  static SpoolGap fromJson(const json::Value& value);
};

}  // namespace lw
