#pragma once

#include <atomic>
#include <string>

#include "BusServer.h"

namespace lw::test {

// A Secret Service stand-in on the session bus this process uses (while no other provider owns
// "org.freedesktop.secrets"): its one item is locked, and unlocking it asks for a prompt that never
// completes. It accepts Dismiss and never completes the prompt then either, as some providers do.
class DismissIgnoringSecretService {
 public:
  explicit DismissIgnoringSecretService(const std::string& busAddress);
  DismissIgnoringSecretService(const DismissIgnoringSecretService&) = delete;
  DismissIgnoringSecretService& operator=(const DismissIgnoringSecretService&) = delete;

  int prompts() const { return prompts_.load(); }
  // The dismissals received once `count` have come, or after a few seconds without them.
  int awaitDismissals(int count) const;

  // What the bus's method calls reach; public for the C callbacks only.
  void countPrompt() { ++prompts_; }
  void countDismissal() { ++dismissals_; }

 private:
  std::atomic<int> prompts_ = 0;
  std::atomic<int> dismissals_ = 0;
  // Last: it serves from its thread until it is destroyed, first.
  BusServer server_;
};

}  // namespace lw::test
