#pragma once

// The bytes this process holds on its heap, counted by replacing malloc and its kin for the
// benchmark executable: libcurl's, OpenSSL's and the C++ runtime's allocations all pass here.

#include <cstdint>

namespace lw::bench {

std::int64_t heapLiveBytes();
// The most the heap held since the last reset.
std::int64_t heapPeakBytes();
// Starts a new peak at what the heap holds now.
void resetHeapPeak();

}  // namespace lw::bench
