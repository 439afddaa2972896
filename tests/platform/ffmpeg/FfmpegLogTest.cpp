// FFmpeg's own messages reach the project's log, in their own category, and no longer go raw to
// standard error; without a route they go to standard error as FFmpeg writes them.

#include "platform/ffmpeg/FfmpegLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

using test::RecordingLogSink;

// An MPEG-4 file whose index ("moov") never reached the disk, though a fragment did.
std::vector<std::uint8_t> fileWithoutIndex() {
  return {0, 0, 0, 24, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0, 'M', '4', 'A', ' ', 'm', 'p', '4', '2',
          0, 0, 0, 8,  'm', 'o', 'o', 'f', 0, 0, 0, 16, 'm', 'd', 'a', 't', 1, 2, 3, 4, 5, 6, 7, 8};
}

TEST(FfmpegLogTest, TheDemuxersComplaintGoesThroughTheLogInItsOwnCategory) {
  test::TempDirectory temp;
  const std::filesystem::path cut = temp.path() / "cut-short.m4a";
  {
    const std::vector<std::uint8_t> bytes = fileWithoutIndex();
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }
  FfmpegM4AAudioFileCoder coder;

  struct Case {
    const char* name;
    bool routed;
    LogLevel minimum;
    bool logged;           // the log holds FFmpeg's line
    bool onStandardError;  // standard error holds it
  };
  const std::vector<Case> cases = {
      {"routed", true, LogLevel::info, true, false},
      {"routed to a log that takes faults only", true, LogLevel::fault, false, false},
      {"FFmpeg's own default", false, LogLevel::debug, false, true},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto sink = std::make_shared<RecordingLogSink>(entry.minimum);
    routeFfmpegLog(entry.routed ? sink : nullptr);
    const int fd = ::open(cut.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(coder.readLeftover(fd), std::nullopt);
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    ::close(fd);
    routeFfmpegLog(nullptr);

    bool logged = false;
    for (const RecordingLogSink::Entry& line : sink->entries()) {
      EXPECT_EQ(line.category, "ffmpeg");
      EXPECT_GE(line.level, LogLevel::notice) << line.message;
      EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
      if (line.message.find("moov atom not found") != std::string::npos) {
        logged = true;
        EXPECT_EQ(line.level, LogLevel::error);
        // Which part of FFmpeg spoke, by name.
        EXPECT_EQ(line.message.rfind("[mov,mp4", 0), 0U) << line.message;
      }
    }
    EXPECT_EQ(logged, entry.logged);
    EXPECT_EQ(standardError.find("moov atom not found") != std::string::npos, entry.onStandardError) << standardError;
  }
}

}  // namespace
}  // namespace lw
