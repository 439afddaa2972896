/*
 * Makes fresh idempotency keys and binds a checked key to its request's purpose. A key from
 * elsewhere meets the same check in validated, which throws before an identity exists.
 */
#include "association/CaptureClaimOperationIdentity.h"

#include <array>
#include <cstdint>
#include <utility>

#include "association/AssociatedCaptureClaimError.h"
#include "core/Random.h"
#include "core/Text.h"
#include "records/RecordingValidators.h"

namespace lw {

CaptureClaimOperationIdentity CaptureClaimOperationIdentity::validated(Purpose purpose, std::string idempotencyKey) {
  if (!records::isValidIdempotencyKey(idempotencyKey)) throw AssociatedCaptureClaimError::invalidRequest();
  return CaptureClaimOperationIdentity{purpose, std::move(idempotencyKey)};
}

std::string SecureCaptureClaimIdempotencyKeyFactory::makeKey() {
  std::array<std::uint8_t, 32> bytes{};
  try {
    // A failed fill must not fall through: the zeroed array would encode to the same key each
    // time.
    random_->fill(bytes);
  } catch (...) {
    // Whether an earlier attempt of the operation reached the deployment is not known here.
    throw AssociatedCaptureClaimError::unknownOutcome();
  }
  return text::base64UrlEncode(bytes);
}

}  // namespace lw
