/*
 * Encodes the small claim request and decodes the answers to it. Each decoder reads its members
 * through an ObjectMapper, judges the key set with finish, and then applies value rules through
 * require. The error body differs: its value rules come first, because its permitted keys depend
 * on the code. Members that serve only as proof, such as the state, are checked and then dropped.
 */
#include "association/CaptureClaimRecords.h"

#include <algorithm>
#include <limits>

#include "association/AssociatedCaptureClaimError.h"
#include "core/Json.h"
#include "records/RecordingValidators.h"
#include "records/WireJson.h"

namespace lw {
namespace {

constexpr std::string_view kContinuationCode = "unsupported_client_for_continuation";

void require(bool rule) {
  if (!rule) throw AssociatedCaptureClaimError::malformedResponse();
}

}  // namespace

json::Value CaptureClaimProtocolRequest::toJson() const {
  json::Value json = json::Value::object();
  json["protocol_version"] = protocolVersion;
  return json;
}

CaptureClaimHeartbeat CaptureClaimHeartbeat::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  CaptureClaimHeartbeat heartbeat;
  heartbeat.recordingID = mapper.string("recording_id");
  const std::string state = mapper.string("state");
  heartbeat.leaseExpiresAt = mapper.string("lease_expires_at");
  heartbeat.serverObservedAt = mapper.string("server_observed_at");
  mapper.finish([] { require(false); });
  require(records::isBoundedIdentifier(heartbeat.recordingID));
  // The state is not stored: a decoded heartbeat already implies an active claim.
  require(state == "active");
  const auto leaseExpiresAt = records::parseRFC3339UTCTimestamp(heartbeat.leaseExpiresAt);
  const auto serverObservedAt = records::parseRFC3339UTCTimestamp(heartbeat.serverObservedAt);
  require(leaseExpiresAt && serverObservedAt);
  // Equal instants fail here too, so a decoded lease is longer than zero. The schedule later
  // applies its own, tighter bounds.
  require(*leaseExpiresAt > *serverObservedAt);
  return heartbeat;
}

CaptureClaimCancellation CaptureClaimCancellation::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  CaptureClaimCancellation cancellation;
  cancellation.recordingID = mapper.string("recording_id");
  const std::string state = mapper.string("state");
  cancellation.cancelledAt = mapper.string("cancelled_at");
  cancellation.serverObservedAt = mapper.string("server_observed_at");
  const bool evidenceRetained = mapper.boolean("accepted_evidence_retained");
  mapper.finish([] { require(false); });
  require(records::isBoundedIdentifier(cancellation.recordingID));
  // Both facts must hold together. Neither is kept in the result, so a caller learns of a claim
  // that ended without its evidence retained as a malformed answer.
  require(state == "capture_cancelled" && evidenceRetained);
  require(records::isRFC3339UTCTimestamp(cancellation.cancelledAt));
  require(records::isRFC3339UTCTimestamp(cancellation.serverObservedAt));
  return cancellation;
}

CaptureClaimErrorResponse CaptureClaimErrorResponse::fromJson(const json::Value& value) {
  // Each member in its turn, an absent one a JSON error; the key set is judged after the rules.
  json::ObjectMapper mapper(value);
  const auto codeMember = mapper.laterOptional("code");
  const auto retryableMember = mapper.laterOptional("retryable");
  const auto requestIDMember = mapper.laterOptional("request_id");
  const auto continuationMember = mapper.laterOptional("continuation_allowed");
  const auto retryAfterMember = mapper.laterOptional("retry_after_ms");
  CaptureClaimErrorResponse response;
  response.code = codeMember.string();
  response.retryable = retryableMember.boolean();
  const std::string requestID = requestIDMember.string();
  const std::optional<bool> continuationAllowed = continuationMember.optionalBoolean();
  // Read in full range, so that a negative delay is a broken rule rather than a type error.
  const std::optional<std::int64_t> retryAfter = retryAfterMember.optionalInteger(
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  // The request ID must be well formed although the result does not carry it.
  require(records::isBoundedIdentifier(requestID));
  // Judged on the value as sent, before the cap below: -5 is refused here, while a large delay
  // within the safe integer range is accepted and shortened.
  require(!retryAfter || (*retryAfter >= 0 && *retryAfter <= json::kMaxSafeInteger));
  require(records::isOneOf(response.code, kCodes));
  // The key set is judged last: which keys belong depends on the code.
  mapper.finish([] { require(false); });
  if (response.code == kContinuationCode) {
    require(continuationMember.isGiven() && !retryAfterMember.isGiven());
    // An empty optional does not equal false, so a continuation_allowed without a boolean value
    // fails here as well as true does.
    require(!response.retryable && continuationAllowed == false);
  } else {
    require(!continuationMember.isGiven());
  }
  // Without a delay the field stays empty, which is distinct from a delay of zero.
  if (retryAfter) response.retryAfterMilliseconds = std::min(*retryAfter, kMaxRetryAfterMilliseconds);
  return response;
}

}  // namespace lw
