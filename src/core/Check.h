#pragma once

// Checks of what the code's own structure promises. A failed check is a fault in this program,
// never a condition to handle: it says where and why, and aborts.
//
//   LW_UNREACHABLE("every phase is listed above");   // in every build
//   LW_DCHECK(isOnItsThread(), "called off the core queue");  // debug and sanitizer builds
//
// The debug checks cost a branch each; release builds (NDEBUG) leave them out.

#include <source_location>

namespace lw {

[[noreturn]] void failCheck(const char* message,
                            std::source_location where = std::source_location::current()) noexcept;

}  // namespace lw

#define LW_UNREACHABLE(message) ::lw::failCheck("unreachable: " message)

#ifdef NDEBUG
#define LW_DCHECKS_ENABLED 0
#define LW_DCHECK(condition, message) static_cast<void>(0)
#else
#define LW_DCHECKS_ENABLED 1
#define LW_DCHECK(condition, message)                             \
  do {                                                            \
    if (!(condition)) ::lw::failCheck("check failed: " message); \
  } while (false)
#endif
