#pragma once

// The one thread of a spool instance that waits on the keychain for keys still to be stored, so
// that neither a creation nor capture's commits ever wait for a keyring that asks its user first.
// Jobs run one at a time in the order given; the destructor lets the job in hand finish (a keychain
// call ends at its own limit) and drops the ones not begun.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace lw {

class SpoolKeyWorker {
 public:
  SpoolKeyWorker();
  ~SpoolKeyWorker();
  SpoolKeyWorker(const SpoolKeyWorker&) = delete;
  SpoolKeyWorker& operator=(const SpoolKeyWorker&) = delete;

  // Queues the job; the future is ready once it ran (or was dropped at shutdown).
  std::shared_future<void> post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace lw
