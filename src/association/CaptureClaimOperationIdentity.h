#pragma once

// The idempotency identity of one meeting-context, heartbeat or cancel request. The key is made
// once, when the operation is first tried, and sent unchanged on every resend until the
// outcome is definite.

#include <string>

namespace lw {

class RandomSource;

struct CaptureClaimOperationIdentity {
  enum class Purpose { meetingContext, heartbeat, cancel };

  Purpose purpose = Purpose::meetingContext;
  std::string idempotencyKey;

  bool operator==(const CaptureClaimOperationIdentity&) const = default;

  // Accepts only a valid idempotency key (22…128 of A-Z a-z 0-9 _ -); otherwise throws
  // AssociatedCaptureClaimError::invalidRequest.
  static CaptureClaimOperationIdentity validated(Purpose purpose, std::string idempotencyKey);
};

class CaptureClaimIdempotencyKeyProviding {
 public:
  virtual ~CaptureClaimIdempotencyKeyProviding() = default;
  // A fresh key. Throws AssociatedCaptureClaimError::unknownOutcome when no randomness can be had.
  virtual std::string makeKey() = 0;
};

// 32 random bytes as base64url without padding: 43 characters that always pass the identity's
// check.
class SecureCaptureClaimIdempotencyKeyFactory final : public CaptureClaimIdempotencyKeyProviding {
 public:
  explicit SecureCaptureClaimIdempotencyKeyFactory(RandomSource& random) : random_(&random) {}

  std::string makeKey() override;

 private:
  RandomSource* random_;
};

}  // namespace lw
