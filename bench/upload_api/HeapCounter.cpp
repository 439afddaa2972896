/*
 * Keeps a running total of the process's heap and its high-water mark by standing in for the C
 * allocation functions. Each request goes on to glibc, and the block's usable size is then added
 * to shared atomic counters; a free subtracts it first, while the block can still be asked for its
 * size. To measure some work, call resetHeapPeak(), run it, then read heapPeakBytes().
 */
#include "HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's own allocator, under the names it exports beside the public ones.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Counters of the one process-wide heap that these replacements observe.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void added(void* pointer) {
  if (pointer == nullptr) return;
  // Counts what the block can hold, not what was asked for; removed() reads the same figure, so
  // the two cancel out.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(pointer));
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: with now at 500 and another thread's 600 just stored, the loop
  // ends and 600 stands.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void removed(void* pointer) {
  if (pointer == nullptr) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  void* pointer = __libc_malloc(size);
  added(pointer);
  return pointer;
}

void free(void* pointer) noexcept {
  removed(pointer);
  __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* pointer = __libc_calloc(count, size);
  added(pointer);
  return pointer;
}

void* realloc(void* pointer, std::size_t size) noexcept {
  const auto before = pointer != nullptr ? static_cast<std::int64_t>(malloc_usable_size(pointer)) : 0;
  void* moved = __libc_realloc(pointer, size);
  if (moved == nullptr && size != 0) return nullptr;  // the old block stays
  // The old size comes off before the new one is added, so growing from 1,000 to 3,000 usable
  // bytes never shows as 4,000 in the peak.
  live.fetch_sub(before, std::memory_order_relaxed);
  added(moved);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* pointer = __libc_memalign(alignment, size);
  added(pointer);
  return pointer;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(std::size_t size) noexcept { return memalign(4096, size); }

}  // extern "C"

namespace lw::bench {

std::int64_t heapLiveBytes() { return live.load(); }
std::int64_t heapPeakBytes() { return peak.load(); }
void resetHeapPeak() { peak.store(live.load()); }

}  // namespace lw::bench
