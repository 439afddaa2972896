#include "platform/ffmpeg/FfmpegMemoryFile.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace lw {

int readMemory(void* opaque, std::uint8_t* data, int size) {
  auto* file = static_cast<MemoryFile*>(opaque);
  if (size < 0) return AVERROR(EINVAL);
  if (file->position >= file->bytes.size()) return AVERROR_EOF;
  const std::size_t count = std::min(static_cast<std::size_t>(size), file->bytes.size() - file->position);
  if (count == 0) return AVERROR_EOF;
  std::memcpy(data, file->bytes.data() + file->position, count);
  file->position += count;
  return static_cast<int>(count);
}

int writeMemory(void* opaque, const std::uint8_t* data, int size) {
  auto* file = static_cast<MemoryFile*>(opaque);
  if (size < 0) return AVERROR(EINVAL);
  const auto count = static_cast<std::size_t>(size);
  if (file->bytes.size() < file->position + count) file->bytes.resize(file->position + count);
  if (count != 0) std::memcpy(file->bytes.data() + file->position, data, count);
  file->position += count;
  return size;
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(opaque);
  const auto size = static_cast<std::int64_t>(file->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = static_cast<std::int64_t>(file->position);
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset > std::numeric_limits<std::int64_t>::max() - base || base + offset < 0) return AVERROR(EINVAL);
  // A damaged box may point anywhere; past the end there is nothing to read, and a later read
  // must not start beyond the buffer.
  if (base + offset > size) return AVERROR_EOF;
  file->position = static_cast<std::size_t>(base + offset);
  return base + offset;
}

}  // namespace lw
