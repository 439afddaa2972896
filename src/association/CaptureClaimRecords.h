#pragma once

// The capture-claim API's bodies: the protocol request sent to heartbeat and cancel a claim,
// the deployment's answers to them, and the error body of a refused claim request. Decoders are
// strict: a rule broken is AssociatedCaptureClaimError::malformedResponse, a missing or
// mistyped member json::JsonError.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/RetryAfter.h"

namespace lw {

// The whole body of a heartbeat and of a cancel request.
struct CaptureClaimProtocolRequest {
  static constexpr std::int64_t kProtocolVersion = 2;

  std::int64_t protocolVersion = kProtocolVersion;

  nlohmann::json toJson() const;
};

// The claim is held until `leaseExpiresAt`, strictly after `serverObservedAt`.
struct CaptureClaimHeartbeat {
  std::string recordingID;
  std::string leaseExpiresAt;
  std::string serverObservedAt;

  bool operator==(const CaptureClaimHeartbeat&) const = default;

  // Exactly "recording_id", "state" ("active"), "lease_expires_at", "server_observed_at".
  static CaptureClaimHeartbeat fromJson(const nlohmann::json& value);
};

// The claim ended and what the deployment had accepted stays.
struct CaptureClaimCancellation {
  std::string recordingID;
  std::string cancelledAt;
  std::string serverObservedAt;

  bool operator==(const CaptureClaimCancellation&) const = default;

  // Exactly "recording_id", "state" ("capture_cancelled"), "cancelled_at",
  // "server_observed_at" and "accepted_evidence_retained" (true).
  static CaptureClaimCancellation fromJson(const nlohmann::json& value);
};

struct CaptureClaimErrorResponse {
  static constexpr std::array<std::string_view, 15> kCodes = {
      "unsupported_protocol",
      "capture_claim_lifecycle_not_negotiated",
      "capture_claim_lifecycle_not_supported",
      "capture_claim_inactive",
      "capture_claim_recovery_expired",
      "recording_not_cancellable",
      "recording_already_finalized",
      "idempotency_conflict",
      "unsupported_client_for_continuation",
      "device_revoked",
      "not_found",
      "invalid_request",
      "temporary_unavailable",
      "capture_intent_invalid",
      "unsupported_client_for_new_recording",
  };
  // A longer delay is kept at this.
  static constexpr std::int64_t kMaxRetryAfterMilliseconds = lw::kMaxRetryAfterMilliseconds;

  std::string code;
  bool retryable = false;
  // At most kMaxRetryAfterMilliseconds.
  std::optional<std::int64_t> retryAfterMilliseconds;

  bool operator==(const CaptureClaimErrorResponse&) const = default;

  // "code", "retryable", "request_id" and an optional "retry_after_ms"; the code
  // "unsupported_client_for_continuation" instead takes exactly those three and
  // "continuation_allowed", which must be false, as must "retryable".
  static CaptureClaimErrorResponse fromJson(const nlohmann::json& value);
};

}  // namespace lw
