/*
 * Holds the range rules of a part's timing and its JSON form. Both cases carry a frame count; only
 * the available one adds a clock epoch and two offsets. Reading settles shape and types alone, so
 * a caller that needs the ranges must call validate or isValid on the result.
 */
#include "spool/SpoolPartTiming.h"

#include "records/RecordingValidators.h"
#include "spool/SpoolError.h"

namespace lw {

using records::isWireCount;

// The generic visitor compiles only while each case has a pcmFrameCount member.
std::int64_t SpoolPartTiming::pcmFrameCount() const {
  return std::visit([](const auto& timing) { return timing.pcmFrameCount; }, value);
}

bool SpoolPartTiming::isValid() const {
  if (pcmFrameCount() < 1 || !isWireCount(pcmFrameCount())) {
    return false;
  }
  if (const auto* available = std::get_if<Available>(&value)) {
    // The comparison is strict: offsets 5 and 6 pass, 5 and 5 do not, so an available timing never
    // spans zero time.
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

records::WireJson SpoolPartTiming::toJson() const {
  records::WireJson json = records::WireJson::object();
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
  const auto malformed = [] { throw SpoolError(SpoolError::Case::invalidManifest); };
  if (!value.is_object()) malformed();
  json::ObjectMapper mapper(value);
  const json::Value* status = mapper.find("alignment_status");
  // A status that is not text equals neither word, so it ends as malformed like an unknown one.
  const bool available = status != nullptr && *status == "available";
  if (!available && (status == nullptr || *status != "unavailable")) malformed();

  const std::int64_t frames = records::int64Member(mapper, "pcm_frame_count");
  // Starts as the case that needs only the shared frame count; the available case replaces it
  // whole.
  SpoolPartTiming timing{Unavailable{.pcmFrameCount = frames}};
  if (available) {
    timing.value = Available{
        .clockEpoch = records::int64Member(mapper, "clock_epoch"),
        .startOffsetNanoseconds = records::uint64Member(mapper, "start_offset_ns"),
        .endOffsetNanoseconds = records::uint64Member(mapper, "end_offset_ns"),
        .pcmFrameCount = frames,
    };
  }
  // Must follow the reads, since they name the known keys: an unavailable timing that also carries
  // "clock_epoch" is refused here.
  mapper.finish(malformed);
  return timing;
}

}  // namespace lw
