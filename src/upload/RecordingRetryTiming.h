#pragma once

// The waits between attempts of a recording operation. The coordinator holds the interface so
// that its waits run on the injected sleeper: real timers in production, virtual time in tests.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "core/async/Sleeper.h"

namespace lw {

class RecordingRetryTiming {
 public:
  virtual ~RecordingRetryTiming() = default;
  // Suspends the calling task for that many milliseconds. Cancelling the task before or during
  // the wait ends it at once with asio::system_error (operation_aborted).
  virtual asio::awaitable<void> sleep(std::int64_t milliseconds) = 0;
};

class SystemRecordingRetryTiming final : public RecordingRetryTiming {
 public:
  // The sleeper must outlive this timing.
  explicit SystemRecordingRetryTiming(Sleeper& sleeper) : sleeper_(sleeper) {}
  asio::awaitable<void> sleep(std::int64_t milliseconds) override;

 private:
  Sleeper& sleeper_;
};

}  // namespace lw
