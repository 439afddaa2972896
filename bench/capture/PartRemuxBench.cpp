// What the spool's seal costs of one 30-second part at 16 kHz: the part file, written as
// fragments, read back and checked fragment by fragment (the demuxer, the decoder) and remuxed into
// one ordinary M4A; and what a launch costs to read the same file as a leftover. Compare with
// BM_PipelineEncodesAndSealsPart, of which the seal is a share.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

// Where the first box of `type` in [from, to) starts, after skipping `skip` of them; none at the end.
std::optional<std::size_t> boxAt(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                                 const char* type, int skip = 0) {
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                             (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (size < 8 || at + size > to) return std::nullopt;
    if (std::memcmp(bytes.data() + at + 4, type, 4) == 0 && skip-- == 0) return at;
    at += size;
  }
  return std::nullopt;
}

std::size_t boxEnd(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return at + ((std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) |
               bytes[at + 3]);
}

// The same part read as a leftover with one fragment's track run claiming 5·2^24 more packets in
// its count's high byte, the damage that once had the demuxer walk tens of millions of entries in
// every read: the read should cost about what an intact one does. The argument is the fragment.
void BM_LaunchReadsLeftoverWithRaisedPacketCount(benchmark::State& state) {
  const bench::ScratchFolder folder;
  FfmpegM4AAudioFileCoder coder;
  const std::filesystem::path file = folder.path() / "part.m4a";
  std::vector<std::uint8_t> bytes = writtenPart(coder, file).bytes;
  const std::optional<std::size_t> moof = boxAt(bytes, 0, bytes.size(), "moof", static_cast<int>(state.range(0)));
  const std::optional<std::size_t> traf = moof ? boxAt(bytes, *moof + 8, boxEnd(bytes, *moof), "traf") : std::nullopt;
  const std::optional<std::size_t> trun = traf ? boxAt(bytes, *traf + 8, boxEnd(bytes, *traf), "trun") : std::nullopt;
  if (!trun) {
    state.SkipWithError("no such fragment");
    return;
  }
  bytes[*trun + 12] = 0x05;
  bench::writeFile(file, bytes);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    const std::optional<SpoolLeftoverAudio> found = coder.readLeftover(fd);
    if (state.range(0) > 0 && !found) state.SkipWithError("the fragments before the damage do not read");
    benchmark::DoNotOptimize(found);
  }
  ::close(fd);
  state.counters["leftover_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LaunchReadsLeftoverWithRaisedPacketCount)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
