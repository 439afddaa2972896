// What the spool's seal costs of one 30-second part at 16 kHz: the part file, written as
// fragments, read back and checked fragment by fragment (the demuxer, the decoder) and remuxed into
// one ordinary M4A; and what a launch costs to read the same file as a leftover. Compare with
// BM_PipelineEncodesAndSealsPart, of which the seal is a share.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "spool/SpoolBenchSupport.h"
#include "support/SpeechLikeSignal.h"

namespace lw {
namespace {

constexpr std::int64_t kInputRate = 48'000;
constexpr std::int64_t kOutputRate = 16'000;
constexpr std::int64_t kPartSeconds = 30;

// A part of speech as capture writes it, and the frames it holds.
struct WrittenPart {
  std::vector<std::uint8_t> bytes;
  std::int64_t frames = 0;
};

WrittenPart writtenPart(FfmpegM4AAudioFileCoder& coder, const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the part file");
  WrittenPart part;
  {
    const std::unique_ptr<M4AFileEncoding> encoding =
        coder.beginFile(fd, kInputRate, M4AEncoderSettings{kOutputRate, 1, 2 * kOutputRate});
    encoding->append(test::speechLikeSignal(kInputRate, kPartSeconds * kInputRate));
    part.frames = encoding->finish();
  }
  part.bytes.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, part.bytes.data(), part.bytes.size(), 0) != static_cast<ssize_t>(part.bytes.size())) {
    throw std::runtime_error("cannot read the part file");
  }
  ::close(fd);
  return part;
}

void BM_SealRemuxesPart(benchmark::State& state) {
  const bench::ScratchFolder folder;
  FfmpegM4AAudioFileCoder coder;
  const WrittenPart part = writtenPart(coder, folder.path() / "part.m4a");
  for (auto _ : state) {
    std::optional<std::vector<std::uint8_t>> sealed = coder.remuxPart(part.bytes, part.frames);
    if (!sealed) state.SkipWithError("the part does not remux");
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPartSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SealRemuxesPart)->Unit(benchmark::kMillisecond);

void BM_LaunchReadsLeftover(benchmark::State& state) {
  const bench::ScratchFolder folder;
  FfmpegM4AAudioFileCoder coder;
  const std::filesystem::path file = folder.path() / "part.m4a";
  writtenPart(coder, file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    const std::optional<SpoolLeftoverAudio> found = coder.readLeftover(fd);
    if (!found) state.SkipWithError("the leftover does not read");
    benchmark::DoNotOptimize(found);
  }
  ::close(fd);
}
BENCHMARK(BM_LaunchReadsLeftover)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
