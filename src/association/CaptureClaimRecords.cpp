#include "association/CaptureClaimRecords.h"

#include <algorithm>
#include <limits>

#include "association/AssociatedCaptureClaimError.h"
#include "core/Json.h"
#include "upload_api/RecordingValidators.h"
#include "upload_api/WireJson.h"

namespace lw {
namespace {

constexpr std::string_view kContinuationCode = "unsupported_client_for_continuation";

void require(bool rule) {
  if (!rule) throw AssociatedCaptureClaimError::malformedResponse();
}

}  // namespace

json::Value P04ProtocolRequest::toJson() const {
  json::Value json = json::Value::object();
  json["protocol_version"] = protocolVersion;
  return json;
}

CaptureClaimHeartbeat CaptureClaimHeartbeat::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  require(upload_api::hasExactKeys(value, {"recording_id", "state", "lease_expires_at", "server_observed_at"}));
  CaptureClaimHeartbeat heartbeat;
  heartbeat.recordingID = reader.string("recording_id");
  const std::string state = reader.string("state");
  heartbeat.leaseExpiresAt = reader.string("lease_expires_at");
  heartbeat.serverObservedAt = reader.string("server_observed_at");
  require(upload_api::isBoundedIdentifier(heartbeat.recordingID));
  require(state == "active");
  const auto leaseExpiresAt = upload_api::parseRFC3339UTCTimestamp(heartbeat.leaseExpiresAt);
  const auto serverObservedAt = upload_api::parseRFC3339UTCTimestamp(heartbeat.serverObservedAt);
  require(leaseExpiresAt && serverObservedAt);
  require(*leaseExpiresAt > *serverObservedAt);
  return heartbeat;
}

CaptureClaimCancellation CaptureClaimCancellation::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  require(upload_api::hasExactKeys(
      value, {"recording_id", "state", "cancelled_at", "server_observed_at", "accepted_evidence_retained"}));
  CaptureClaimCancellation cancellation;
  cancellation.recordingID = reader.string("recording_id");
  const std::string state = reader.string("state");
  cancellation.cancelledAt = reader.string("cancelled_at");
  cancellation.serverObservedAt = reader.string("server_observed_at");
  const bool evidenceRetained = reader.boolean("accepted_evidence_retained");
  require(upload_api::isBoundedIdentifier(cancellation.recordingID));
  require(state == "capture_cancelled" && evidenceRetained);
  require(upload_api::isRFC3339UTCTimestamp(cancellation.cancelledAt));
  require(upload_api::isRFC3339UTCTimestamp(cancellation.serverObservedAt));
  return cancellation;
}

P04ErrorResponse P04ErrorResponse::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  P04ErrorResponse response;
  response.code = reader.string("code");
  response.retryable = reader.boolean("retryable");
  const std::string requestID = reader.string("request_id");
  const std::optional<bool> continuationAllowed = reader.optionalBoolean("continuation_allowed");
  // Read in full range, so that a negative delay is a broken rule rather than a type error.
  const std::optional<std::int64_t> retryAfter = reader.optionalInteger(
      "retry_after_ms", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  require(upload_api::isBoundedIdentifier(requestID));
  require(!retryAfter || (*retryAfter >= 0 && *retryAfter <= json::kMaxSafeInteger));
  require(upload_api::isOneOf(response.code, kCodes));
  // The key set is judged last: which keys belong depends on the code.
  if (response.code == kContinuationCode) {
    require(upload_api::hasExactKeys(value, {"code", "retryable", "request_id", "continuation_allowed"}));
    require(!response.retryable && continuationAllowed == false);
  } else {
    require(upload_api::hasOnlyKeys(value, {"code", "retryable", "request_id", "retry_after_ms"}));
  }
  if (retryAfter) response.retryAfterMilliseconds = std::min(*retryAfter, kMaxRetryAfterMilliseconds);
  return response;
}

}  // namespace lw
