#pragma once

// M4A segment coding over FFmpeg: libswresample converts the rate, libavcodec's native "aac"
// encoder writes AAC-LC frame by frame as the samples arrive, libavformat's "ipod" muxer wraps it
// as M4A, and the mov demuxer reads a file back. Every file goes through the caller's descriptor,
// never a path FFmpeg opens itself.

#include <optional>

#include "capture/M4AAudioFileCoding.h"
#include "spool/InterruptedRecordingClose.h"
#include "spool/SpoolPartRemuxing.h"

namespace lw {

class FfmpegM4AAudioFileCoder final : public M4AAudioFileCoding,
                                      public SpoolLeftoverAudioReading,
                                      public SpoolPartRemuxing {
 public:
  // The file is written as fragments of about a second, each on the file once it closes.
  std::unique_ptr<M4AFileEncoding> beginFile(int fd, std::int64_t inputRate, const M4AEncoderSettings& settings) override;
  M4AFileDescription describe(int fd, std::int64_t frames) override;
  // The frames of the file's whole fragments: what a file cut short by a crash still holds.
  std::optional<SpoolLeftoverAudio> readLeftover(int fd) override;
  std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written,
                                                     std::int64_t pcmFrameCount) override;
};

}  // namespace lw
