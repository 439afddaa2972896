#pragma once

// A stand-in for the audio library: a "converter" that picks the nearest input frame and a
// "file" of a small header and the raw samples, which it reads back as described. Knobs make it
// answer one frame more or less, refuse the audio, or describe its files as something else.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "capture/M4AAudioFileCoding.h"

namespace lw::test {

class FakeM4AAudioCoding final : public M4AAudioFileCoding {
 public:
  // Keeps the file's input and writes the whole "file" when it is finished.
  class Encoding final : public M4AFileEncoding {
   public:
    Encoding(FakeM4AAudioCoding& owner, int fd, std::int64_t inputRate, M4AEncoderSettings settings)
        : owner_(owner), fd_(fd), inputRate_(inputRate), settings_(settings) {}
    void append(std::span<const float> samples) override {
      if (owner_.failConversion) throw M4AAudioCodingError("converter refused");
      input_.insert(input_.end(), samples.begin(), samples.end());
    }
    std::int64_t finish() override {
      const std::int64_t capacity = static_cast<std::int64_t>(input_.size()) * settings_.sampleRate / inputRate_;
      const std::int64_t produced = std::max<std::int64_t>(capacity + owner_.frameSkew, 0);
      std::vector<float> output(static_cast<std::size_t>(produced));
      for (std::size_t i = 0; i < output.size(); ++i) {
        const auto from = static_cast<std::size_t>(static_cast<std::int64_t>(i) * inputRate_ / settings_.sampleRate);
        output[i] = from < input_.size() ? input_[from] : 0.0F;
      }
      const std::int64_t header[4] = {kMagic, settings_.sampleRate, settings_.channels, produced};
      writeAll(fd_, header, sizeof header);
      writeAll(fd_, output.data(), output.size() * sizeof(float));
      return produced;
    }

   private:
    FakeM4AAudioCoding& owner_;
    int fd_;
    std::int64_t inputRate_;
    M4AEncoderSettings settings_;
    std::vector<float> input_;
  };

  std::unique_ptr<M4AFileEncoding> beginFile(int fd, std::int64_t inputRate,
                                             const M4AEncoderSettings& settings) override {
    written.push_back(settings);
    return std::make_unique<Encoding>(*this, fd, inputRate, settings);
  }

  // The "file" is stored as it is written.
  M4AFileDescription describe(int fd, std::int64_t) override {
    std::int64_t header[4] = {};
    if (::read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header) || header[0] != kMagic) {
      throw M4AAudioCodingError("not a file of ours");
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category());
    if (describeAs) return *describeAs;
    return M4AFileDescription{true, true, header[1], header[2], status.st_size};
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
