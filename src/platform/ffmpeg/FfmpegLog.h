#pragma once

// FFmpeg's own messages ("moov atom not found", an encoder's warning) go through the project's
// log, in the category "ffmpeg", instead of straight to standard error: warnings and worse only,
// as notice, error and fault. The messages describe files and streams the process opened through
// its own descriptors; they carry no path, address or secret of ours.

#include <memory>
#include <string_view>

#include "core/Log.h"

namespace lw {

inline constexpr std::string_view kFfmpegLogCategory = "ffmpeg";

// Routes FFmpeg's log to `sink` from now on, for every thread; null gives FFmpeg its own
// default back. Call it before the library is first used.
void routeFfmpegLog(std::shared_ptr<LogSink> sink);

}  // namespace lw
