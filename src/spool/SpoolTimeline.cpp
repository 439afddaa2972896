/*
 * Converts a timeline to and from its JSON object, carrying version and clock through unchanged
 * without comparing them to the constants.
 */
#include "spool/SpoolTimeline.h"

#include "spool/SpoolError.h"

namespace lw {

records::WireJson SpoolTimeline::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["version"] = version;
  json["clock"] = clock;
  return json;
}

SpoolTimeline SpoolTimeline::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  SpoolTimeline timeline{.version = records::int64Member(mapper, "version"),
                         .clock = mapper.string("clock")};
  // Comes after both reads, when the mapper knows which members were asked for.
  mapper.finish([] { throw SpoolError(SpoolError::Case::invalidManifest); });
  return timeline;
}

}  // namespace lw
