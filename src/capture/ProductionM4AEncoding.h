#pragma once

// The one place where a part's codec as the spool stores it is derived from the capture codec,
// and where the encoding side enforces that production storage takes only settings accepted
// for production.

#include <optional>

#include "capture/AudioSampleFormat.h"
#include "capture/CaptureModel.h"
#include "spool/SpoolManifest.h"

namespace lw {

struct ProductionM4AEncoding {
  SpoolCodec manifestCodec;

  // Present only for accepted M4A AAC-LC settings with a bit rate, an output rate that is the
  // source's own or within 8 to 16 kHz, the format's channel count and interleaved samples.
  static std::optional<ProductionM4AEncoding> make(const CaptureCodecConfiguration& codec,
                                                   const AudioSampleFormat& format);

  bool operator==(const ProductionM4AEncoding&) const = default;
};

}  // namespace lw
