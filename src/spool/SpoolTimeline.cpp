#include "spool/SpoolTimeline.h"

#include "spool/SpoolError.h"

namespace lw {

upload_api::WireJson SpoolTimeline::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["version"] = version;
  json["clock"] = clock;
  return json;
}

SpoolTimeline SpoolTimeline::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  SpoolTimeline timeline{.version = upload_api::int64Member(mapper, "version"),
                         .clock = mapper.string("clock")};
  mapper.finish([] { throw SpoolError(SpoolError::Case::invalidManifest); });
  return timeline;
}

}  // namespace lw
