#pragma once

// Memory that libavformat reads a file from, or writes one into, through its I/O callbacks. What
// it reads may be a leftover a crash or a power loss damaged: every read and seek is checked
// against the bytes there are, whatever offset the file's own boxes ask for.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lw {

struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
};

// The callbacks of an AVIOContext whose opaque is a MemoryFile. A read at or past the end, and a
// seek past it, answer end-of-file and leave the position where it was.
int readMemory(void* opaque, std::uint8_t* data, int size);
// The ordinary muxer goes back to fill in the size of its media data at the end, so writing seeks too.
int writeMemory(void* opaque, const std::uint8_t* data, int size);
std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence);

}  // namespace lw
