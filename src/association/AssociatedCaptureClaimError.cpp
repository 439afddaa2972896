/*
 * Gives claim failures their text in two independent forms. One table holds the wire spelling of
 * each lifecycle code and serves both directions, so printing and parsing cannot drift apart. A
 * visitor names the case of an error, and the constructor builds the exception message from that
 * name alone, leaving out details such as the delay or the lifecycle code.
 */
#include "association/AssociatedCaptureClaimError.h"

#include "core/Spellings.h"

namespace lw {
namespace {

// A new enumerator needs a row here and a larger count.
constexpr Spellings<CaptureClaimLifecycleFailure, 11> kLifecycleSpellings = {{
    {CaptureClaimLifecycleFailure::unsupportedProtocol, "unsupported_protocol"},
    {CaptureClaimLifecycleFailure::notNegotiated, "capture_claim_lifecycle_not_negotiated"},
    {CaptureClaimLifecycleFailure::notSupported, "capture_claim_lifecycle_not_supported"},
    {CaptureClaimLifecycleFailure::inactive, "capture_claim_inactive"},
    {CaptureClaimLifecycleFailure::recoveryExpired, "capture_claim_recovery_expired"},
    {CaptureClaimLifecycleFailure::notCancellable, "recording_not_cancellable"},
    {CaptureClaimLifecycleFailure::alreadyFinalized, "recording_already_finalized"},
    {CaptureClaimLifecycleFailure::idempotencyConflict, "idempotency_conflict"},
    {CaptureClaimLifecycleFailure::continuationDenied, "unsupported_client_for_continuation"},
    {CaptureClaimLifecycleFailure::invalidRequest, "invalid_request"},
    {CaptureClaimLifecycleFailure::notFound, "not_found"},
}};

// There is no catch-all overload, so a case added to the variant without a name here fails to
// compile in std::visit.
struct CaseName {
  const char* operator()(const AssociatedCaptureClaimError::Retryable&) const { return "retryable"; }
  const char* operator()(const AssociatedCaptureClaimError::Lifecycle&) const { return "lifecycle"; }
  const char* operator()(const AssociatedCaptureClaimError::InvalidRequest&) const { return "invalidRequest"; }
  const char* operator()(const AssociatedCaptureClaimError::MalformedResponse&) const {
    return "malformedResponse";
  }
  const char* operator()(const AssociatedCaptureClaimError::Unauthorized&) const { return "unauthorized"; }
  const char* operator()(const AssociatedCaptureClaimError::Revoked&) const { return "revoked"; }
  const char* operator()(const AssociatedCaptureClaimError::UnknownOutcome&) const { return "unknownOutcome"; }
  const char* operator()(const AssociatedCaptureClaimError::Cancelled&) const { return "cancelled"; }
  const char* operator()(const AssociatedCaptureClaimError::Rejected&) const { return "rejected"; }
};

}  // namespace

std::string_view toString(CaptureClaimLifecycleFailure failure) {
  return spell(kLifecycleSpellings, failure);
}

// Text outside the table gives none instead of throwing, which lets mapErrorResponse go on to its
// other rules.
std::optional<CaptureClaimLifecycleFailure> parseCaptureClaimLifecycleFailure(std::string_view text) {
  return parseSpelling(kLifecycleSpellings, text);
}

std::string toString(const AssociatedCaptureClaimError::Case& errorCase) { return std::visit(CaseName{}, errorCase); }

// The base class is initialized before case_, so the message is built from errorCase before it is
// moved away.
AssociatedCaptureClaimError::AssociatedCaptureClaimError(Case errorCase)
    : std::runtime_error("AssociatedCaptureClaimError." + toString(errorCase)), case_(std::move(errorCase)) {}

}  // namespace lw
