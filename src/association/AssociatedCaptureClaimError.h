#pragma once

// The one error of every claim flow: the claim client, the claim records' decoders and the
// associated runtime. Its message names the case only: never a token, an id or a body.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace lw {

// The codes with which the deployment refuses a step of a claim's lifecycle.
enum class CaptureClaimLifecycleFailure {
  unsupportedProtocol,
  notNegotiated,
  notSupported,
  inactive,
  recoveryExpired,
  notCancellable,
  alreadyFinalized,
  idempotencyConflict,
  continuationDenied,
  invalidRequest,
  notFound,
};

// The wire spelling: "unsupported_protocol", "capture_claim_lifecycle_not_negotiated", …
std::string_view toString(CaptureClaimLifecycleFailure failure);
// Only the eleven exact spellings; anything else is none.
std::optional<CaptureClaimLifecycleFailure> parseCaptureClaimLifecycleFailure(std::string_view text);

class AssociatedCaptureClaimError : public std::runtime_error {
 public:
  // The deployment may accept the same request later; the delay is 0…300000 ms.
  struct Retryable {
    std::optional<std::int64_t> retryAfterMilliseconds;
    bool operator==(const Retryable&) const = default;
  };
  struct Lifecycle {
    CaptureClaimLifecycleFailure failure;
    bool operator==(const Lifecycle&) const = default;
  };
  // The application refused to build or send the request: nothing was sent.
  struct InvalidRequest {
    bool operator==(const InvalidRequest&) const = default;
  };
  struct MalformedResponse {
    bool operator==(const MalformedResponse&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  // Never thrown by the client; the runtime treats it as unauthorized.
  struct Revoked {
    bool operator==(const Revoked&) const = default;
  };
  // The deployment may or may not have acted: the operation keeps its idempotency key.
  struct UnknownOutcome {
    bool operator==(const UnknownOutcome&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // A definite refusal without a lifecycle code.
  struct Rejected {
    bool operator==(const Rejected&) const = default;
  };

  using Case = std::variant<Retryable, Lifecycle, InvalidRequest, MalformedResponse, Unauthorized,
                            Revoked, UnknownOutcome, Cancelled, Rejected>;

  explicit AssociatedCaptureClaimError(Case errorCase);

  static AssociatedCaptureClaimError invalidRequest() { return AssociatedCaptureClaimError(InvalidRequest{}); }
  static AssociatedCaptureClaimError malformedResponse() {
    return AssociatedCaptureClaimError(MalformedResponse{});
  }
  static AssociatedCaptureClaimError unknownOutcome() { return AssociatedCaptureClaimError(UnknownOutcome{}); }

  const Case& errorCase() const { return case_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(case_);
  }

  friend bool operator==(const AssociatedCaptureClaimError& a, const AssociatedCaptureClaimError& b) {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

// "retryable", "lifecycle", … as the case is named.
std::string toString(const AssociatedCaptureClaimError::Case& errorCase);

}  // namespace lw
