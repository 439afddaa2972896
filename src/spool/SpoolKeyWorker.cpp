#include "spool/SpoolKeyWorker.h"

#include <utility>

#include "core/Crypto.h"

namespace lw {

SpoolKeyWorker::SpoolKeyWorker() : thread_([this] { run(); }) {}

SpoolKeyWorker::~SpoolKeyWorker() {
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_future<void> SpoolKeyWorker::post(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::shared_future<void> done = task.get_future().share();
  {
    const std::lock_guard guard(mutex_);
    if (stopping_) return done;  // abandoned: its future reports a broken promise
    jobs_.push_back(std::move(task));
  }
  wake_.notify_one();
  return done;
}

void SpoolKeyWorker::run() {
  // The keychain's jobs draw random keys on this thread: OpenSSL's state for it goes with it.
  struct ThreadStateRelease {
    ~ThreadStateRelease() { crypto::releaseThreadState(); }
  } release;
  for (;;) {
    std::packaged_task<void()> job;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        jobs_.clear();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job's own failure stays in its future.
    job();
  }
}

}  // namespace lw
