#pragma once

// M4A segment coding over FFmpeg: libswresample converts the rate, libavcodec's native "aac"
// encoder writes AAC-LC frame by frame as the samples arrive, libavformat's "ipod" muxer wraps it
// as M4A, and the mov demuxer reads a file back. Every file goes through the caller's descriptor,
// never a path FFmpeg opens itself.

#include <optional>

#include "capture/M4AAudioFileCoding.h"
#include "spool/InterruptedRecordingClose.h"

namespace lw {

class FfmpegM4AAudioFileCoder final : public M4AAudioFileCoding, public SpoolLeftoverAudioReading {
 public:
  std::unique_ptr<M4AFileEncoding> beginFile(int fd, std::int64_t inputRate, const M4AEncoderSettings& settings) override;
  M4AFileDescription describe(int fd) override;
  // Decodes the file's one audio stream up to its first packet that does not decode: what a file
  // cut short by a crash still holds.
  std::optional<SpoolLeftoverAudio> readLeftover(int fd) override;
};

}  // namespace lw
