#include "spool/SpoolGap.h"

#include "capture/CaptureGapReason.h"
#include "spool/SpoolError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

using upload_api::isWireCount;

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

upload_api::WireJson SpoolGap::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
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
  if (!upload_api::hasExactKeys(value, {"track", "start_offset_ms", "duration_ms",
                                        "start_offset_ns", "duration_ns", "reason"})) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  const json::ObjectReader reader(value);
  SpoolGap gap;
  gap.track = spoolTrackMember(reader, "track");
  gap.startOffsetMilliseconds = upload_api::int64Member(reader, "start_offset_ms");
  gap.durationMilliseconds = upload_api::int64Member(reader, "duration_ms");
  gap.startOffsetNanoseconds = upload_api::optionalUint64Member(reader, "start_offset_ns");
  gap.durationNanoseconds = upload_api::optionalUint64Member(reader, "duration_ns");
  gap.reason = reader.string("reason");
  return gap;
}

}  // namespace lw
