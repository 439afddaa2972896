#include "spool/SpoolCodec.h"

namespace lw {

upload_api::WireJson SpoolCodec::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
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
