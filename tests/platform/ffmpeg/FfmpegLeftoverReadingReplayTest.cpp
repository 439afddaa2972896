// The fuzzer's harness over a seed corpus of real leftovers, as CI runs it: a leftover the
// production coder wrote, cut at many places and with every byte of its stream's description and
// of its first fragments' headers changed. None reads outside the file, and what the reader finds is what the
// seal takes and FFmpeg decodes.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ffmpeg/LeftoverReadingHarness.h"
#include "spool/SpoolTestSupport.h"
#include "support/SpeechLikeSignal.h"
#include "support/TempDirectory.h"

namespace lw::test {
namespace {

// FFmpeg names every damage it meets; a thousand files of them say nothing here.
class QuietFfmpeg {
 public:
  QuietFfmpeg() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
  QuietFfmpeg(const QuietFfmpeg&) = delete;
  QuietFfmpeg& operator=(const QuietFfmpeg&) = delete;
  ~QuietFfmpeg() { av_log_set_level(level_); }

 private:
  int level_;
};

// Where a top-level or nested box of `type` starts and ends, the first of them in [from, to).
std::pair<std::size_t, std::size_t> firstBox(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                                             const char* type, std::size_t skip = 0) {
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                             (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (size < 8 || at + size > to) break;
    if (std::memcmp(bytes.data() + at + 4, type, 4) == 0 && skip-- == 0) return {at, at + size};
    at += size;
  }
  return {0, 0};
}

TEST(FfmpegLeftoverReadingReplayTest, EverySeedReadsBackWithinItsFileAsTheSealTakesIt) {
  TempDirectory temp;
  FfmpegM4AAudioFileCoder coder;
  // A part killed after 2.4 seconds: two whole fragments and one in progress.
  const std::filesystem::path file = temp.path() / "leftover.m4a";
  std::vector<std::uint8_t> leftover;
  {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<float> input = speechLikeSignal(48'000, 48'000 * 24 / 10);
    const std::unique_ptr<M4AFileEncoding> encoding = coder.beginFile(fd, 48'000, M4AEncoderSettings{16'000, 1, 32'000});
    encoding->append(input);
    leftover = readFileBytes(file);
    encoding->finish();
    ::close(fd);
  }
  // The seeds the fuzzer starts from, when asked for.
  if (const char* seeds = std::getenv("LW_LEFTOVER_SEEDS")) {
    std::filesystem::create_directories(seeds);
    writeFileBytes(std::filesystem::path(seeds) / "killed-after-2.4-s.m4a", leftover);
    writeFileBytes(std::filesystem::path(seeds) / "finished.m4a", readFileBytes(file));
  }

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  seeds.emplace_back("as killed", leftover);
  seeds.emplace_back("finished", readFileBytes(file));
  for (std::size_t size = 0; size < leftover.size(); size += 191) {
    seeds.emplace_back("cut to " + std::to_string(size), std::vector<std::uint8_t>(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  const auto changeEveryByte = [&](const char* box, std::pair<std::size_t, std::size_t> span, std::uint8_t mask) {
    ASSERT_LT(span.first, span.second) << box;
    for (std::size_t at = span.first; at < span.second; ++at) {
      std::vector<std::uint8_t> changed = leftover;
      changed[at] ^= mask;
      seeds.emplace_back(std::string(box) + " byte " + std::to_string(at) + " ^ " + std::to_string(mask), std::move(changed));
    }
  };
  // In the index, the boxes that say what the stream is and how its time runs.
  const auto moov = firstBox(leftover, 0, leftover.size(), "moov");
  const auto trak = firstBox(leftover, moov.first + 8, moov.second, "trak");
  const auto mdia = firstBox(leftover, trak.first + 8, trak.second, "mdia");
  changeEveryByte("mdhd", firstBox(leftover, mdia.first + 8, mdia.second, "mdhd"), 0xFF);
  const auto minf = firstBox(leftover, mdia.first + 8, mdia.second, "minf");
  const auto stbl = firstBox(leftover, minf.first + 8, minf.second, "stbl");
  changeEveryByte("stsd", firstBox(leftover, stbl.first + 8, stbl.second, "stsd"), 0xFF);
  // The first fragment's header, every byte two ways; the second's one way.
  for (const std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
    changeEveryByte("first moof", firstBox(leftover, 0, leftover.size(), "moof"), mask);
  }
  changeEveryByte("second moof", firstBox(leftover, 0, leftover.size(), "moof", 1), 0xFF);
  // Audio shifted within its boxes, as the fuzzer first found it: the decoder refuses it.
  const auto secondMedia = firstBox(leftover, 0, leftover.size(), "mdat", 1);
  std::vector<std::uint8_t> shifted = leftover;
  const std::uint8_t inserted[] = {1, 0, 0, 0, 0, 0, 1, 0xD6};
  shifted.insert(shifted.begin() + static_cast<std::ptrdiff_t>((secondMedia.first + secondMedia.second) / 2),
                 std::begin(inserted), std::end(inserted));
  seeds.emplace_back("eight bytes inserted in the second fragment's media data", std::move(shifted));

  const QuietFfmpeg quiet;
  for (const auto& [name, bytes] : seeds) {
    EXPECT_EQ(readLeftoverAsTheLaunchDoes(coder, bytes), "") << name;
  }
}

}  // namespace
}  // namespace lw::test
