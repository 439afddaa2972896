#include "spool/SpoolPartTiming.h"

#include "spool/SpoolError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

using upload_api::isWireCount;

std::int64_t SpoolPartTiming::pcmFrameCount() const {
  return std::visit([](const auto& timing) { return timing.pcmFrameCount; }, value);
}

bool SpoolPartTiming::isValid() const {
  if (pcmFrameCount() < 1 || !isWireCount(pcmFrameCount())) {
    return false;
  }
  if (const auto* available = std::get_if<Available>(&value)) {
    return isWireCount(available->clockEpoch) && isWireCount(available->startOffsetNanoseconds) &&
           isWireCount(available->endOffsetNanoseconds) &&
           available->startOffsetNanoseconds < available->endOffsetNanoseconds;
  }
  return true;
}

void SpoolPartTiming::validate() const {
  if (!isValid()) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
}

upload_api::WireJson SpoolPartTiming::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  if (const auto* available = std::get_if<Available>(&value)) {
    json["alignment_status"] = "available";
    json["clock_epoch"] = available->clockEpoch;
    json["start_offset_ns"] = available->startOffsetNanoseconds;
    json["end_offset_ns"] = available->endOffsetNanoseconds;
    json["pcm_frame_count"] = available->pcmFrameCount;
  } else {
    json["alignment_status"] = "unavailable";
    json["pcm_frame_count"] = std::get<Unavailable>(value).pcmFrameCount;
  }
  return json;
}

SpoolPartTiming SpoolPartTiming::fromJson(const json::Value& value) {
  // The case and its exact key set come first: a missing or non-text status, or a key set of
  // neither case, is a malformed timing whatever its members hold.
  const auto status = value.is_object() ? value.find("alignment_status") : value.end();
  const bool available =
      status != value.end() && status->is_string() && *status == "available" &&
      upload_api::hasExactKeys(value, {"alignment_status", "clock_epoch", "start_offset_ns",
                                       "end_offset_ns", "pcm_frame_count"});
  const bool unavailable = status != value.end() && status->is_string() &&
                           *status == "unavailable" &&
                           upload_api::hasExactKeys(value, {"alignment_status", "pcm_frame_count"});
  if (!available && !unavailable) throw SpoolError(SpoolError::Case::invalidManifest);

  const json::ObjectReader reader(value);
  const std::int64_t frames = upload_api::int64Member(reader, "pcm_frame_count");
  if (available) {
    return {Available{
        .clockEpoch = upload_api::int64Member(reader, "clock_epoch"),
        .startOffsetNanoseconds = upload_api::uint64Member(reader, "start_offset_ns"),
        .endOffsetNanoseconds = upload_api::uint64Member(reader, "end_offset_ns"),
        .pcmFrameCount = frames,
    }};
  }
  return {Unavailable{.pcmFrameCount = frames}};
}

}  // namespace lw
