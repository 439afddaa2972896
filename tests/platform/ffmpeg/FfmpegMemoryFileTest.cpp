// The memory a damaged leftover is read from: whatever offset the file's boxes ask for, a read
// never leaves the buffer, and a seek past its end answers end-of-file.

#include "platform/ffmpeg/FfmpegMemoryFile.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace lw {
namespace {

TEST(FfmpegMemoryFileTest, ASeekPastTheEndAnswersEndOfFileAndTheNextReadStaysInTheBuffer) {
  struct Case {
    const char* name;
    std::size_t from;  // the position before the seek
    std::int64_t offset;
    int whence;
    std::int64_t answer;
    std::size_t position;  // after the seek
  };
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"to the start", 5, 0, SEEK_SET, 0, 0},
      {"to the end", 0, 10, SEEK_SET, 10, 10},
      {"one past the end", 3, 11, SEEK_SET, AVERROR_EOF, 3},
      {"far past the end", 3, kMost, SEEK_SET, AVERROR_EOF, 3},
      {"on from the end", 3, 1, SEEK_END, AVERROR_EOF, 3},
      {"on from here past the end", 8, 3, SEEK_CUR, AVERROR_EOF, 8},
      {"on from here so far it overflows", 8, kMost, SEEK_CUR, AVERROR(EINVAL), 8},
      {"before the start", 3, -4, SEEK_CUR, AVERROR(EINVAL), 3},
      {"back from the end", 0, -10, SEEK_END, 0, 0},
      {"forced past the end", 3, 11, SEEK_SET | AVSEEK_FORCE, AVERROR_EOF, 3},
      {"the size", 3, 0, AVSEEK_SIZE, 10, 3},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    MemoryFile file{std::vector<std::uint8_t>(10, 7), entry.from};
    EXPECT_EQ(seekMemory(&file, entry.offset, entry.whence), entry.answer);
    EXPECT_EQ(file.position, entry.position);
    std::vector<std::uint8_t> read(64 * 1024, 0);
    const int got = readMemory(&file, read.data(), static_cast<int>(read.size()));
    EXPECT_EQ(got, entry.position == 10 ? AVERROR_EOF : static_cast<int>(10 - entry.position));
    EXPECT_LE(file.position, file.bytes.size());
  }
}

TEST(FfmpegMemoryFileTest, AReadAtOrPastTheEndAnswersEndOfFile) {
  for (const std::size_t position : {std::size_t{10}, std::size_t{11}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(std::to_string(position));
    MemoryFile file{std::vector<std::uint8_t>(10, 7), position};
    std::vector<std::uint8_t> read(16, 0);
    EXPECT_EQ(readMemory(&file, read.data(), static_cast<int>(read.size())), AVERROR_EOF);
    EXPECT_EQ(file.position, position);
    EXPECT_EQ(read, std::vector<std::uint8_t>(16, 0));
  }
}

}  // namespace
}  // namespace lw
