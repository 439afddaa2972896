#pragma once

// What a launch does with a leftover, as one call over its bytes: the reader's account of it, the
// seal's remux of exactly those frames, and FFmpeg decoding the sealed part. Shared by the replay
// test, which runs in CI, and the fuzzer, which runs for as long as it is given.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ffmpeg/FfmpegDecoding.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"

namespace lw::test {

// A file in memory, readable through a descriptor and a path as the coder and the decoder read.
class MemoryDescriptor {
 public:
  explicit MemoryDescriptor(std::span<const std::uint8_t> bytes) : fd_(::memfd_create("leftover", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  MemoryDescriptor(const MemoryDescriptor&) = delete;
  MemoryDescriptor& operator=(const MemoryDescriptor&) = delete;
  ~MemoryDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Empty when the leftover reads back as the launch needs it; else what went wrong. Whatever the
// bytes, nothing is read outside them (the sanitizers see to that).
inline std::string readLeftoverAsTheLaunchDoes(FfmpegM4AAudioFileCoder& coder, std::span<const std::uint8_t> bytes) {
  const MemoryDescriptor leftover(bytes);
  if (leftover.fd() < 0) return "no memory file";
  const std::optional<SpoolLeftoverAudio> found = coder.readLeftover(leftover.fd());
  if (!found) return {};
  const std::int64_t frames = found->pcmFrameCount;
  if (frames <= 0 || found->sampleRate <= 0 || found->channels <= 0) return "an empty or formatless leftover";
  if (frames > 30 * found->sampleRate) return "longer than a part: " + std::to_string(frames) + " frames";
  // The seal takes exactly what the reader found, and no other length.
  const std::optional<std::vector<std::uint8_t>> sealed = coder.remuxPart(bytes, frames);
  if (!sealed) return "the seal refuses the " + std::to_string(frames) + " frames the reader found";
  if (coder.remuxPart(bytes, frames + 1'024)) return "the seal takes more than the reader found";
  const MemoryDescriptor part(*sealed);
  DecodedFile decoded;
  try {
    decoded = decode(part.path());
  } catch (const std::exception& error) {
    return std::string("the sealed part does not decode: ") + error.what();
  }
  if (decoded.codec != AV_CODEC_ID_AAC || decoded.sampleRate != found->sampleRate ||
      decoded.channels != found->channels) {
    return "the sealed part is not the format the reader found";
  }
  if (decoded.containerFrames != frames) return "the sealed part declares " + std::to_string(decoded.containerFrames);
  const auto samples = static_cast<std::int64_t>(decoded.samples.size());
  if (samples < frames || samples >= frames + 1'024) return "the sealed part decodes to " + std::to_string(samples);
  return {};
}

}  // namespace lw::test
