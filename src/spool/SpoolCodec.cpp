/*
 * Writes the codec as a JSON object; an unset bit rate leaves its key out, never null.
 */
#include "spool/SpoolCodec.h"

namespace lw {

records::WireJson SpoolCodec::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["container"] = container;
  json["codec"] = codec;
  json["sample_rate_hz"] = sampleRateHz;
  json["channels"] = channels;
  if (bitrateBps) {
    json["bitrate_bps"] = *bitrateBps;
  }
  return json;
}

}  // namespace lw
