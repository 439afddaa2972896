#include "spool/SpoolGap.h"

#include "records/CaptureGapReason.h"
#include "records/RecordingValidators.h"
#include "spool/SpoolError.h"

namespace lw {

using records::isWireCount;

bool SpoolGap::isValid() const {
  if (!startOffsetNanoseconds || !durationNanoseconds) {
    return false;
  }
  const std::uint64_t startNs = *startOffsetNanoseconds;
  const std::uint64_t durationNs = *durationNanoseconds;
  return isWireCount(startOffsetMilliseconds) && isWireCount(durationMilliseconds) &&
         isWireCount(startNs) && durationNs >= 1 && isWireCount(durationNs) &&
         static_cast<std::uint64_t>(startOffsetMilliseconds) == startNs / 1'000'000 &&
         static_cast<std::uint64_t>(durationMilliseconds) == durationNs / 1'000'000 &&
         parseCaptureGapReason(reason).has_value();
}

records::WireJson SpoolGap::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["track"] = toString(track);
  json["start_offset_ms"] = startOffsetMilliseconds;
  json["duration_ms"] = durationMilliseconds;
  if (startOffsetNanoseconds) {
    json["start_offset_ns"] = *startOffsetNanoseconds;
  }
  if (durationNanoseconds) {
    json["duration_ns"] = *durationNanoseconds;
  }
  json["reason"] = reason;
  return json;
}

SpoolGap SpoolGap::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  SpoolGap gap;
  gap.track = spoolTrackMember(mapper, "track");
  gap.startOffsetMilliseconds = records::int64Member(mapper, "start_offset_ms");
  gap.durationMilliseconds = records::int64Member(mapper, "duration_ms");
  // Both nanosecond members are named, null when a recording from before them has none.
  gap.startOffsetNanoseconds = records::nullableUint64Member(mapper, "start_offset_ns");
  gap.durationNanoseconds = records::nullableUint64Member(mapper, "duration_ns");
  gap.reason = mapper.string("reason");
  mapper.finish([] { throw SpoolError(SpoolError::Case::invalidManifest); });
  return gap;
}

}  // namespace lw
