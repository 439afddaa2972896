#include "upload/RecordingRetryPolicy.h"

#include <algorithm>

namespace lw {

namespace {

__extension__ using UInt128 = unsigned __int128;

// The exponent stops here whatever the attempt, so the shift below never overflows.
constexpr std::int64_t kMaximumExponent = 16;

}  // namespace

RandomWordSource randomWordsFrom(RandomSource& source) {
  return [&source] { return source.nextWord(); };
}

std::uint64_t uniformRandomInteger(std::uint64_t n, const RandomWordSource& randomWords) {
  if (n == UINT64_MAX) {
    return randomWords();  // every word is already uniform over the whole range
  }
  const std::uint64_t range = n + 1;
  UInt128 product = UInt128{randomWords()} * range;
  auto low = static_cast<std::uint64_t>(product);
  if (low < range) {
    // (2^64 − range) mod range: the words that would make some results more likely.
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      product = UInt128{randomWords()} * range;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::int64_t RecordingRetryPolicy::delay(std::int64_t attempt,
                                         std::optional<std::int64_t> retryAfterMilliseconds,
                                         const RandomWordSource& randomWords) const {
  const std::int64_t maximum = maximumDelayMilliseconds;
  const std::int64_t exponent = attempt <= 1 ? 0 : std::min(attempt - 1, kMaximumExponent);
  std::int64_t exponential = 0;
  if (__builtin_mul_overflow(baseDelayMilliseconds, std::int64_t{1} << exponent, &exponential)) {
    exponential = maximum;
  } else {
    exponential = std::min(exponential, maximum);
  }
  const std::int64_t serverFloor = retryAfterMilliseconds && *retryAfterMilliseconds > 0
                                       ? std::min(*retryAfterMilliseconds, maximum)
                                       : std::min<std::int64_t>(0, maximum);
  // The hint is a lower bound, not an addition: the longer of the two wins.
  std::int64_t result = std::max(exponential, serverFloor);
  if (maximumJitterMilliseconds > 0) {
    const auto jitter = static_cast<std::int64_t>(
        uniformRandomInteger(static_cast<std::uint64_t>(maximumJitterMilliseconds), randomWords));
    if (__builtin_add_overflow(result, jitter, &result)) {
      result = maximum;
    }
  }
  return std::min(result, maximum);
}

}  // namespace lw
