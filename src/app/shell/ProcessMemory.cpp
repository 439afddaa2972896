#include "app/shell/ProcessMemory.h"

#include <malloc.h>

namespace lw {

void returnLargeBlocksToTheSystem() {
  // Setting the threshold fixes it (and the trim threshold) for the life of the process: glibc's
  // own default, without the adjustment that follows the first large free.
  constexpr int kMapThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

}  // namespace lw
