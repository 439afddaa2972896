#pragma once

// A stand-in for the audio library: a "converter" that picks the nearest input frame and a
// "file" of a small header and the raw samples, which it reads back as described. Knobs make it
// answer one frame more or less, refuse to convert, or describe its files as something else.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "capture/M4AAudioFileCoding.h"

namespace lw::test {

class FakeM4AAudioCoding final : public M4AAudioFileCoding {
 public:
  std::vector<float> resample(std::span<const float> input, std::int64_t inputRate, std::int64_t outputRate,
                              std::int64_t capacity) override {
    if (failConversion) throw M4AAudioCodingError("converter refused");
    const std::int64_t produced = capacity + frameSkew;
    std::vector<float> output(static_cast<std::size_t>(std::max<std::int64_t>(produced, 0)));
    for (std::size_t i = 0; i < output.size(); ++i) {
      const auto from = static_cast<std::size_t>(static_cast<std::int64_t>(i) * inputRate / outputRate);
      output[i] = from < input.size() ? input[from] : 0.0F;
    }
    return output;
  }

  void write(int fd, std::span<const float> samples, const M4AEncoderSettings& settings) override {
    const std::int64_t header[4] = {kMagic, settings.sampleRate, settings.channels,
                                    static_cast<std::int64_t>(samples.size())};
    writeAll(fd, header, sizeof header);
    writeAll(fd, samples.data(), samples.size_bytes());
    written.push_back(settings);
  }

  M4AFileDescription describe(int fd) override {
    std::int64_t header[4] = {};
    if (::read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header) || header[0] != kMagic) {
      throw M4AAudioCodingError("not a file of ours");
    }
    if (describeAs) return *describeAs;
    return M4AFileDescription{true, true, header[1], header[2]};
  }

  std::int64_t frameSkew = 0;
  bool failConversion = false;
  std::optional<M4AFileDescription> describeAs;
  std::vector<M4AEncoderSettings> written;

 private:
  static constexpr std::int64_t kMagic = 0x4134'4d46'414b'4531;

  static void writeAll(int fd, const void* data, std::size_t size) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) throw std::system_error(errno, std::generic_category());
  }
};

}  // namespace lw::test
