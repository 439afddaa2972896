#pragma once

// Waits for a provider's dialog on a test's private display to show or go, asked every 50 ms
// through `shown` (an xdotool search), for up to `within`.

#include <chrono>
#include <functional>
#include <thread>

namespace lw::test {

inline bool awaitWindow(const std::function<bool()>& shown, bool wanted, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    if (shown() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace lw::test
