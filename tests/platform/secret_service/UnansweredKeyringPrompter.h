#pragma once

#include <atomic>
#include <string>

#include "BusServer.h"

namespace lw::test {

// The user in front of gnome-keyring's unlock prompts, on the test's own bus: the daemon asks the
// desktop's system prompter ("org.gnome.keyring.SystemPrompter") to show its password prompt, and
// this one shows every prompt asked of it and never answers, or, made `declining`, presses Cancel
// on each. It counts the prompts shown and those the daemon took down again (dismissed, or
// answered another way).
class UnansweredKeyringPrompter {
 public:
  enum class User { silent, declining };
  explicit UnansweredKeyringPrompter(const std::string& busAddress, User user = User::silent);

  bool declines() const { return user_ == User::declining; }
  UnansweredKeyringPrompter(const UnansweredKeyringPrompter&) = delete;
  UnansweredKeyringPrompter& operator=(const UnansweredKeyringPrompter&) = delete;

  int shown() const { return shown_.load(); }
  int withdrawn() const { return withdrawn_.load(); }
  // Whether a prompt is shown now, waited for up to a few seconds: the daemon asks for it a moment
  // after the call that needs it.
  bool awaitShown(int count) const;

  // What the bus's method calls reach; public for the C callbacks only.
  void countShown() { ++shown_; }
  void countWithdrawn() { ++withdrawn_; }

 private:
  User user_;
  std::atomic<int> shown_ = 0;
  std::atomic<int> withdrawn_ = 0;
  // Last: it serves from its thread until it is destroyed, first.
  BusServer server_;
};

}  // namespace lw::test
