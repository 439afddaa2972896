#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace lw::test {

// A Secret Service stand-in on the session bus this process uses (while no other provider owns
// "org.freedesktop.secrets"): its one item is locked, and unlocking it asks for a prompt that never
// completes. It accepts Dismiss and never completes the prompt then either, as some providers do.
// It serves from a thread of its own; leaving the bus on destruction.
class DismissIgnoringSecretService {
 public:
  explicit DismissIgnoringSecretService(const std::string& busAddress);
  ~DismissIgnoringSecretService();
  DismissIgnoringSecretService(const DismissIgnoringSecretService&) = delete;
  DismissIgnoringSecretService& operator=(const DismissIgnoringSecretService&) = delete;

  int prompts() const { return prompts_.load(); }
  // The dismissals received once `count` have come, or after a few seconds without them.
  int awaitDismissals(int count) const;

  // What the bus's method calls reach; public for the C callbacks only.
  void countPrompt() { ++prompts_; }
  void countDismissal() { ++dismissals_; }

 private:
  void serve(const std::string& busAddress);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::atomic<int> prompts_ = 0;
  std::atomic<int> dismissals_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace lw::test
