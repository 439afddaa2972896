/*
 * Replaces getaddrinfo for the whole test binary and parks lookups under the stalled domain on one
 * shared condition variable, while passing the rest on. The test functions count the parked
 * callers, free them or hold new ones through that same state. Once freed, lookups keep failing at
 * once until holding is switched on again.
 */
#include "StalledNameLookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace lw::test {
namespace {

struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t waiting = 0;
  bool released = false;
};

Held& held() {
  static Held instance;
  return instance;
}

// Long enough to outlast every check of a test, short enough that a transport which waits for
// the lookup fails its test instead of hanging it.
constexpr auto kLongestHold = std::chrono::seconds(8);

}  // namespace

std::size_t stalledLookups() {
  std::lock_guard lock(held().mutex);
  return held().waiting;
}

bool waitForStalledLookups(std::size_t count) {
  std::unique_lock lock(held().mutex);
  // Needs exactly `count`, and returns false if that is not reached in time.
  return held().changed.wait_for(lock, std::chrono::seconds(5), [&] { return held().waiting == count; });
}

void releaseStalledLookups() {
  {
    std::lock_guard lock(held().mutex);
    held().released = true;
  }
  held().changed.notify_all();
  std::unique_lock lock(held().mutex);
  // Waits for the callers to leave, so none is still inside when the test goes on.
  held().changed.wait_for(lock, std::chrono::seconds(5), [] { return held().waiting == 0; });
}

void holdLookups() {
  std::lock_guard lock(held().mutex);
  held().released = false;
}

}  // namespace lw::test

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // A null node is allowed by getaddrinfo, but not by string_view.
  const std::string_view name = node ? node : "";
  if (!name.ends_with(lw::test::kStalledDomain)) {
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, result);
  }
  auto& state = lw::test::held();
  std::unique_lock lock(state.mutex);
  ++state.waiting;
  state.changed.notify_all();
  state.changed.wait_for(lock, lw::test::kLongestHold, [&] { return state.released; });
  --state.waiting;
  state.changed.notify_all();
  return EAI_AGAIN;
}
