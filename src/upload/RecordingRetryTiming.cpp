#include "upload/RecordingRetryTiming.h"

#include <chrono>

namespace lw {

asio::awaitable<void> SystemRecordingRetryTiming::sleep(std::int64_t milliseconds) {
  // Delays come from the retry policy, within 0…its maximum: no overflow in nanoseconds.
  co_await sleeper_.sleep(std::chrono::milliseconds{milliseconds});
}

}  // namespace lw
