#pragma once

// What the M4A segment encoder needs of an audio library: a sample-rate converter, an AAC-LC
// encoder writing an MPEG-4 audio file, and a reader that tells what such a file holds. The
// implementation keeps no state between calls, so encoders of both tracks may call it at once.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace lw {

struct M4AEncoderSettings {
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t channels = 1;
  std::int64_t bitrate = 0;  // bit/s
  bool operator==(const M4AEncoderSettings&) const = default;
};

// What a written file holds, as a reader opening it without a type hint sees it.
struct M4AFileDescription {
  bool isMPEG4AudioFile = false;  // an MPEG-4 container branded as audio ("M4A ")
  bool isAAC = false;             // its one stream is AAC
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  bool operator==(const M4AFileDescription&) const = default;
};

// The library refused a step: a converter or encoder it could not set up, a frame it could not
// encode, a file it could not read. Write errors of the file itself are std::system_error.
class M4AAudioCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class M4AAudioFileCoding {
 public:
  virtual ~M4AAudioFileCoding() = default;

  // Converts mono 32-bit float frames from `inputRate` to `outputRate`, flushing the converter
  // at the end, into an output of at most `capacity` frames.
  virtual std::vector<float> resample(std::span<const float> input, std::int64_t inputRate,
                                      std::int64_t outputRate, std::int64_t capacity) = 0;
  // Encodes the mono frames (at the settings' rate) and writes a whole M4A file through `fd`,
  // which is open for writing, seekable and at offset 0. Writes nothing else to any path.
  virtual void write(int fd, std::span<const float> samples, const M4AEncoderSettings& settings) = 0;
  // Reads the file open for reading at `fd` from its start, with no type hint.
  virtual M4AFileDescription describe(int fd) = 0;
};

}  // namespace lw
