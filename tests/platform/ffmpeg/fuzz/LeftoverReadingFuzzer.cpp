// libFuzzer over what a launch does with a leftover: read it, seal exactly what was found, decode
// the sealed part. Built with -DLW_FUZZ=ON by clang; the replay test runs the same harness in CI.

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/ffmpeg/LeftoverReadingHarness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lw::FfmpegM4AAudioFileCoder coder;
  const std::string fault = lw::test::readLeftoverAsTheLaunchDoes(coder, std::span<const std::uint8_t>(data, size));
  if (!fault.empty()) {
    std::fprintf(stderr, "leftover reading: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
