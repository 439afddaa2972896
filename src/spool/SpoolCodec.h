#pragma once

// The codec of a recording or of one part as the spool stores it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

struct SpoolCodec {
  std::string container;
  std::string codec;
  std::int64_t sampleRateHz = 0;
  std::int64_t channels = 0;
  std::optional<std::int64_t> bitrateBps;

  bool operator==(const SpoolCodec&) const = default;

  // "container", "codec", "sample_rate_hz", "channels", then "bitrate_bps" when set.
  records::WireJson toJson() const;
};

}  // namespace lw
