#pragma once

// What the M4A segment encoder needs of an audio library: an AAC-LC encoder that converts the
// sample rate and writes an MPEG-4 audio file as the samples arrive, and a reader that tells
// what such a file holds. Each file has its own encoding, so encoders of both tracks may work at
// once.

#include <cstdint>
#include <memory>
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

// What a written file holds once the spool has made it the file it stores, as a reader opening
// it without a type hint sees it.
struct M4AFileDescription {
  bool isMPEG4AudioFile = false;  // an MPEG-4 container branded as audio ("M4A ")
  bool isAAC = false;             // its one stream is AAC
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  std::int64_t byteCount = 0;  // the stored file's size
  bool operator==(const M4AFileDescription&) const = default;
};

// The library refused a step: a converter or encoder it could not set up, a frame it could not
// encode, a file it could not read. Write errors of the file itself are std::system_error.
class M4AAudioCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file being written. The samples are converted and encoded as they come, so only a few
// encoder frames are ever held; what reaches the file is the same however the samples are split
// between appends.
class M4AFileEncoding {
 public:
  virtual ~M4AFileEncoding() = default;
  // Mono 32-bit float frames at the input rate.
  virtual void append(std::span<const float> samples) = 0;
  // Flushes the converter and the encoder and ends the file. Answers the frames written at the
  // output rate: floor(input frames × output rate ÷ input rate) unless the converter gave fewer.
  // Nothing may be called afterwards.
  virtual std::int64_t finish() = 0;
};

class M4AAudioFileCoding {
 public:
  virtual ~M4AAudioFileCoding() = default;

  // Begins a whole M4A file through `fd`, which is open for writing, seekable, at offset 0 and
  // stays open until the encoding is finished or dropped. Writes nothing else to any path.
  virtual std::unique_ptr<M4AFileEncoding> beginFile(int fd, std::int64_t inputRate,
                                                     const M4AEncoderSettings& settings) = 0;
  // Reads the file open for reading at `fd` from its start, with no type hint, as the spool will
  // store it: `frames` frames long at the output rate (what finish answered).
  virtual M4AFileDescription describe(int fd, std::int64_t frames) = 0;
};

}  // namespace lw
