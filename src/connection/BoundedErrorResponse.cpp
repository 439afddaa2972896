/*
 * Reads the members through one mapper and checks their values only after the mapper has finished,
 * so a caller gets either a complete response or a JsonError.
 */
#include "connection/BoundedErrorResponse.h"

#include <limits>

#include "connection/BoundedIdentifier.h"

namespace lw {

BoundedErrorResponse BoundedErrorResponse::fromJson(const json::Value& value) {
  using Reason = json::JsonError::Reason;
  json::ObjectMapper mapper(value);
  BoundedErrorResponse response{
      .code = mapper.string("code"),
      .retryable = mapper.boolean("retryable"),
      .requestID = mapper.string("request_id"),
      // Read in full range first so that a negative delay is a refused value, not a type error.
      .retryAfterMs = mapper.optionalInteger("retry_after_ms",
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()),
  };
  mapper.finish();
  if (!isBoundedCode(response.code)) throw json::JsonError(Reason::invalidValue, "code");
  if (!isBoundedIdentifier(response.requestID)) {
    throw json::JsonError(Reason::invalidValue, "request_id");
  }
  // An absent delay passes. Both ends of the range are accepted: 0 and kMaxSafeInteger pass, while
  // -1 and kMaxSafeInteger + 1 are refused as invalid values.
  if (response.retryAfterMs &&
      (*response.retryAfterMs < 0 || *response.retryAfterMs > json::kMaxSafeInteger)) {
    throw json::JsonError(Reason::invalidValue, "retry_after_ms");
  }
  return response;
}

}  // namespace lw
