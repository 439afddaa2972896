#include "platform/ffmpeg/FfmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lw {

namespace {

// FFmpeg's log callback takes no context of ours, so the one route is held here, behind a lock:
// any thread that runs the library may log.
struct Route {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;
};

Route& route() {
  static Route instance;
  return instance;
}

// Warnings and worse; FFmpeg's levels grow with verbosity.
std::optional<LogLevel> levelOf(int ffmpegLevel) {
  if (ffmpegLevel <= AV_LOG_FATAL) return LogLevel::fault;
  if (ffmpegLevel <= AV_LOG_ERROR) return LogLevel::error;
  if (ffmpegLevel <= AV_LOG_WARNING) return LogLevel::notice;
  return std::nullopt;
}

void onMessage(void* context, int ffmpegLevel, const char* format, va_list arguments) {
  const std::optional<LogLevel> level = levelOf(ffmpegLevel);
  if (!level) return;
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(route().mutex);
    sink = route().sink;
  }
  if (!sink || !sink->isEnabled(*level)) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  // One message may come in pieces, the last ending the line; each thread keeps its own.
  thread_local std::string pending;
  if (pending.empty() && context != nullptr) {
    const AVClass* type = *static_cast<const AVClass* const*>(context);
    if (type != nullptr && type->item_name != nullptr) {
      pending += '[';
      pending += type->item_name(context);
      pending += "] ";
    }
  }
  pending += text;
  if (pending.empty() || pending.back() != '\n') return;
  pending.pop_back();
  sink->write(*level, kFfmpegLogCategory, renderLogMessage("%{public}s", {pending}));
  pending.clear();
}

}  // namespace

void routeFfmpegLog(std::shared_ptr<LogSink> sink) {
  {
    std::lock_guard lock(route().mutex);
    route().sink = sink;
  }
  av_log_set_callback(sink ? &onMessage : &av_log_default_callback);
}

}  // namespace lw
