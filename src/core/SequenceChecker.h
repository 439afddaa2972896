#pragma once

// Guards objects that only one sequence (thread or strand turn) may use: the coordinator on the
// core queue, a blocking service on its pool. The checker binds to the thread that first calls
// isCurrent() (or to the one that bind() names) and answers whether the caller is on it.
//
//   LW_DCHECK(sequence_.isCurrent(), "AppCoordinator::send runs on the core queue only");
//
// In release builds (NDEBUG) it holds nothing and every caller is current.

#include <atomic>
#include <thread>

#include "core/Check.h"

namespace lw {

class SequenceChecker {
 public:
#if LW_DCHECKS_ENABLED
  // True on the bound thread; the first caller binds it.
  bool isCurrent() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, self)) return true;
    return expected == self;
  }
  // Forgets the thread, so that the next caller binds anew: for work that hops between pool
  // threads one call at a time.
  void detach() { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
#else
  bool isCurrent() const { return true; }
  void detach() {}
#endif
};

}  // namespace lw
