#include "connection/RetryAfter.h"

#include <charconv>

namespace lw {

std::optional<std::int64_t> retryAfterMilliseconds(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view digits = *header;
  // from_chars takes a "-" but no "+".
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc() || end != digits.data() + digits.size() || seconds < 0) return std::nullopt;
  // Compared before multiplying, so that a huge value cannot overflow.
  if (seconds >= kMaxRetryAfterMilliseconds / 1000) return kMaxRetryAfterMilliseconds;
  return seconds * 1000;
}

}  // namespace lw
