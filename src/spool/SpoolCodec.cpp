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

SpoolCodec SpoolCodec::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  SpoolCodec codec;
  codec.container = reader.string("container");
  codec.codec = reader.string("codec");
  codec.sampleRateHz = upload_api::int64Member(reader, "sample_rate_hz");
  codec.channels = upload_api::int64Member(reader, "channels");
  if (reader.has("bitrate_bps") && !reader.isNull("bitrate_bps")) {
    codec.bitrateBps = upload_api::int64Member(reader, "bitrate_bps");
  }
  return codec;
}

}  // namespace lw
