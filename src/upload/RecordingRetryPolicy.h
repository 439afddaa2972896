#pragma once

// How long a recording operation waits before its next attempt: exponential backoff from a base
// delay, the server's retry hint as a floor, a random jitter on top, all within a maximum.
// Pure arithmetic; the one effect is the jitter's draw from the random source.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/Random.h"

namespace lw {

// Uniformly random 64-bit words. Production draws them from the process's RandomSource; tests
// hand in chosen words to reach the jitter's bounds.
using RandomWordSource = std::function<std::uint64_t()>;

// Words drawn from `source`, which must outlive the returned function.
RandomWordSource randomWordsFrom(RandomSource& source);

// An integer uniformly distributed in 0…n, for n ≥ 0: Lemire's multiply-and-reject, exactly
// uniform, drawing a further word only for the few words that would bias the result.
std::uint64_t uniformRandomInteger(std::uint64_t n, const RandomWordSource& randomWords);

struct RecordingRetryPolicy {
  // Requests one operation may make for answers that ask for a retry.
  std::int64_t maximumAttempts = 3;
  // Delay after the first attempt; doubles with each further one.
  std::int64_t baseDelayMilliseconds = 500;
  // Bound of every delay, jitter and server hint included.
  std::int64_t maximumDelayMilliseconds = 30000;
  // Largest random addition, drawn from 0 to this value inclusive.
  std::int64_t maximumJitterMilliseconds = 250;

  bool operator==(const RecordingRetryPolicy&) const = default;

  // The delay in milliseconds after attempt `attempt` (numbered from 1; lower numbers count as
  // 1): max(base × 2^min(attempt − 1, 16), hint) plus the jitter, never above the maximum. A
  // hint that is absent, 0 or negative is ignored. Overflow gives the maximum; never throws
  // unless the random source does. Draws one word or more only when the jitter is above 0.
  std::int64_t delay(std::int64_t attempt, std::optional<std::int64_t> retryAfterMilliseconds,
                     const RandomWordSource& randomWords) const;
};

}  // namespace lw
