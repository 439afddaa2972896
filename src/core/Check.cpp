#include "core/Check.h"

#include <cstdio>
#include <cstdlib>

namespace lw {

void failCheck(const char* message, std::source_location where) noexcept {
  // Straight to stderr: the logger may be what is broken, and the process ends next.
  std::fprintf(stderr, "%s:%u: %s (in %s)\n", where.file_name(),
               static_cast<unsigned>(where.line()), message, where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lw
