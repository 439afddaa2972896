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
  // A track run's packet count raised in its high byte: the demuxer would walk and index tens of
  // millions of entries, so the walk takes the fragment for damaged before the demuxer reads it.
  const auto firstMoof = firstBox(leftover, 0, leftover.size(), "moof");
  const auto firstTrun = firstBox(leftover, firstBox(leftover, firstMoof.first + 8, firstMoof.second, "traf").first + 8,
                                  firstMoof.second, "trun");
  const auto secondMoof = firstBox(leftover, 0, leftover.size(), "moof", 1);
  const auto secondTrun = firstBox(leftover, firstBox(leftover, secondMoof.first + 8, secondMoof.second, "traf").first + 8,
                                   secondMoof.second, "trun");
  ASSERT_LT(firstTrun.first, firstTrun.second);
  ASSERT_LT(secondTrun.first, secondTrun.second);
  for (const std::uint8_t high : {1, 2, 3, 4, 5}) {
    for (const auto& [name, trun] : {std::pair("first", firstTrun), std::pair("second", secondTrun)}) {
      std::vector<std::uint8_t> raised = leftover;
      raised[trun.first + 12] = high;
      seeds.emplace_back(std::string(name) + " trun's count raised to " + std::to_string(high) + "·2^24", std::move(raised));
    }
  }
  // The first fragment's header no longer named one: the audio after it keeps its place.
  std::vector<std::uint8_t> renamed = leftover;
  renamed[firstMoof.first + 7] = 'x';
  seeds.emplace_back("first moof renamed", std::move(renamed));
  // Track fragments nested a hundred thousand deep in the first fragment's header (800 KB): no
  // walk recurses into them.
  std::vector<std::uint8_t> nested;
  for (int depth = 0; depth < 100'000; ++depth) {
    const std::uint32_t size = 8U * static_cast<std::uint32_t>(100'000 - depth);
    nested.insert(nested.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                 static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 't', 'r', 'a', 'f'});
  }
  {
    std::vector<std::uint8_t> deep(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(firstMoof.first));
    const std::uint32_t size = 8U + static_cast<std::uint32_t>(nested.size());
    deep.insert(deep.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                             static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'm', 'o', 'o', 'f'});
    deep.insert(deep.end(), nested.begin(), nested.end());
    deep.insert(deep.end(), leftover.begin() + static_cast<std::ptrdiff_t>(firstMoof.second), leftover.end());
    seeds.emplace_back("track fragments nested 100,000 deep", std::move(deep));
  }
  // Audio shifted within its boxes, as the fuzzer first found it: the decoder refuses it.
  const auto secondMedia = firstBox(leftover, 0, leftover.size(), "mdat", 1);
  std::vector<std::uint8_t> shifted = leftover;
  const std::uint8_t inserted[] = {1, 0, 0, 0, 0, 0, 1, 0xD6};
  shifted.insert(shifted.begin() + static_cast<std::ptrdiff_t>((secondMedia.first + secondMedia.second) / 2),
                 std::begin(inserted), std::end(inserted));
  seeds.emplace_back("eight bytes inserted in the second fragment's media data", std::move(shifted));

  // The seeds the fuzzer starts from, when asked for: the leftover as killed and finished, and
  // each damage a launch once stalled or shifted on.
  if (const char* folder = std::getenv("LW_LEFTOVER_SEEDS")) {
    std::filesystem::create_directories(folder);
    writeFileBytes(std::filesystem::path(folder) / "killed-after-2.4-s.m4a", leftover);
    writeFileBytes(std::filesystem::path(folder) / "finished.m4a", readFileBytes(file));
    int number = 0;
    for (const auto& [name, bytes] : seeds) {
      if (name.find("trun's count raised") == std::string::npos && name.find("renamed") == std::string::npos &&
          name.find("nested") == std::string::npos) {
        continue;
      }
      writeFileBytes(std::filesystem::path(folder) / ("damaged-" + std::to_string(++number) + ".m4a"), bytes);
    }
  }

  const QuietFfmpeg quiet;
  for (const auto& [name, bytes] : seeds) {
    EXPECT_EQ(readLeftoverAsTheLaunchDoes(coder, bytes), "") << name;
  }
}

}  // namespace
}  // namespace lw::test
