#pragma once

// The "Retry-After" header as the deployment clients read it: whole seconds only.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lw {

// The longest wait a deployment may ask for.
inline constexpr std::int64_t kMaxRetryAfterMilliseconds = 300'000;

// The delay in milliseconds, at most kMaxRetryAfterMilliseconds. None for an absent or empty
// value, anything but a decimal integer with an optional sign (an HTTP date included), a value
// outside 64 bits, or a negative one.
std::optional<std::int64_t> retryAfterMilliseconds(std::optional<std::string_view> header);

}  // namespace lw
