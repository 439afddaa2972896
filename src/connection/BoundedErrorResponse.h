#pragma once

// The error body of every desktop API endpoint, also read by the recordings client. Strict: a
// body that does not follow these rules is treated as no error body at all.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Json.h"

namespace lw {

struct BoundedErrorResponse {
  std::string code;
  bool retryable = false;
  std::string requestID;
  // A retry delay in milliseconds, 0 ≤ value < 2^53.
  std::optional<std::int64_t> retryAfterMs;

  bool operator==(const BoundedErrorResponse&) const = default;

  // Throws json::JsonError: unexpectedKey for any key besides "code", "retryable",
  // "request_id" and "retry_after_ms"; missingKey or wrongType as usual; invalidValue naming the
  // member when the code is not 1 to 128 identifier characters, the request id not a bounded
  // identifier, or the delay out of range.
  static BoundedErrorResponse fromJson(const json::Value& value);
};

}  // namespace lw
