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
  if (!upload_api::hasExactKeys(value, {"version", "clock"})) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  const json::ObjectReader reader(value);
  return {.version = upload_api::int64Member(reader, "version"), .clock = reader.string("clock")};
}

}  // namespace lw
