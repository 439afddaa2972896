/*
 * Turns capture settings into the codec entry stored with a part, or into nothing as soon as one
 * condition fails, so callers have a single result to check.
 */
#include "capture/ProductionM4AEncoding.h"

namespace lw {

std::optional<ProductionM4AEncoding> ProductionM4AEncoding::make(const CaptureCodecConfiguration& codec,
                                                                 const AudioSampleFormat& format) {
  // With a 48,000 Hz source, 48,000 and 16,000 are accepted and 24,000 is not.
  const bool rateAccepted = codec.outputSampleRate == format.sampleRate ||
                            (codec.outputSampleRate >= 8'000 && codec.outputSampleRate <= 16'000);
  if (codec.decision != CaptureCodecConfiguration::Decision::acceptedForProduction || codec.container != "m4a" ||
      codec.codec != "aac-lc" || !rateAccepted || codec.channels != format.channels || !codec.bitrate ||
      *codec.bitrate <= 0 || format.layout != AudioPacketLayout::packedInterleaved) {
    return std::nullopt;
  }
  return ProductionM4AEncoding{SpoolCodec{"m4a", "aac-lc", codec.outputSampleRate, format.channels, codec.bitrate}};
}

}  // namespace lw
