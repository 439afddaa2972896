#pragma once

// The in-place retries of one recording operation. The operation's own step sends one request
// and says what came of it: its final outcome, an answer asking for a retry (with the server's
// hint), or that the next attempt should follow at once (a refreshed session). The loop numbers
// the attempts from 1, waits the policy's delay after each retryable answer while the attempt
// number is below the policy's maximum, and gives up with the delay after which the caller
// should try the work again. So at most `maximumAttempts` requests are answered retryable.
//
//   auto result = co_await runRecordingAttempts<Outcome>(policy, timing, step);
//
// Cancellation is observed before each attempt, before and during each wait, and after it.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "upload/RecordingRetryPolicy.h"
#include "upload/RecordingRetryTiming.h"

namespace lw {

// The server asked for the same request again, perhaps not before its hint.
struct RetryableAttempt {
  std::optional<std::int64_t> retryAfterMilliseconds;
  bool operator==(const RetryableAttempt&) const = default;
};

// The next attempt follows without a wait, and counts as an attempt.
struct ImmediateAttempt {
  bool operator==(const ImmediateAttempt&) const = default;
};

// Every allowed attempt was answered retryable: try the work again after this delay.
struct RecordingAttemptsExhausted {
  std::int64_t afterMilliseconds = 0;
  bool operator==(const RecordingAttemptsExhausted&) const = default;
};

// The task was cancelled between attempts or during a wait.
struct RecordingAttemptsCancelled {
  bool operator==(const RecordingAttemptsCancelled&) const = default;
};

template <class Outcome>
using RecordingAttemptResult = std::variant<Outcome, RetryableAttempt, ImmediateAttempt>;

template <class Outcome>
using RecordingAttemptsResult =
    std::variant<Outcome, RecordingAttemptsExhausted, RecordingAttemptsCancelled>;

// One attempt, given its number. It returns the awaitable of a coroutine that takes its
// arguments by value: the loop may call it again after the previous awaitable ended.
template <class Outcome>
using RecordingAttemptStep =
    std::function<asio::awaitable<RecordingAttemptResult<Outcome>>(std::int64_t attempt)>;

template <class Outcome>
asio::awaitable<RecordingAttemptsResult<Outcome>> runRecordingAttempts(
    RecordingRetryPolicy policy, std::shared_ptr<RecordingRetryTiming> timing,
    RecordingAttemptStep<Outcome> step, RandomWordSource randomWords) {
  for (std::int64_t attempt = 1;; ++attempt) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return RecordingAttemptsCancelled{};
    }
    RecordingAttemptResult<Outcome> result = co_await step(attempt);
    if (Outcome* outcome = std::get_if<Outcome>(&result)) {
      co_return std::move(*outcome);
    }
    const bool immediate = std::holds_alternative<ImmediateAttempt>(result);
    const std::optional<std::int64_t> hint =
        immediate ? std::nullopt : std::get<RetryableAttempt>(result).retryAfterMilliseconds;
    // A step that keeps asking for an immediate repeat is held to the limit too: requests never
    // follow one another without end.
    if (attempt >= policy.maximumAttempts) {
      co_return RecordingAttemptsExhausted{policy.delay(attempt, hint, randomWords)};
    }
    if (immediate) continue;
    const std::int64_t delay = policy.delay(attempt, hint, randomWords);
    try {
      // A cancellation that came first makes this co_await throw before any wait.
      co_await timing->sleep(delay);
    } catch (const asio::system_error&) {
      co_return RecordingAttemptsCancelled{};
    }
  }
}

}  // namespace lw
