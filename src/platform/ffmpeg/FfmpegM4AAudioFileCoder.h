#pragma once

// M4A segment coding over FFmpeg: libswresample converts the rate, libavcodec's native "aac"
// encoder writes AAC-LC, libavformat's "ipod" muxer wraps it as M4A, and the mov demuxer reads a
// file back. Every file goes through the caller's descriptor, never a path FFmpeg opens itself.

#include "capture/M4AAudioFileCoding.h"

namespace lw {

class FfmpegM4AAudioFileCoder final : public M4AAudioFileCoding {
 public:
  std::vector<float> resample(std::span<const float> input, std::int64_t inputRate, std::int64_t outputRate,
                              std::int64_t capacity) override;
  void write(int fd, std::span<const float> samples, const M4AEncoderSettings& settings) override;
  M4AFileDescription describe(int fd) override;
};

}  // namespace lw
