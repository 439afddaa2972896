/*
 * Gives each spool error case its text name, builds the exception's message from that name, and
 * singles out the cases that mean a stored part is lost.
 */
#include "spool/SpoolError.h"

#include <string>

namespace lw {

std::string_view toString(SpoolError::Case errorCase) {
  using C = SpoolError::Case;
  // Without a `default`, a compiler that checks switches over enumerations can warn when a new
  // case has no name here.
  switch (errorCase) {
    case C::invalidManifest: return "invalidManifest";
    case C::invalidIdentifier: return "invalidIdentifier";
    case C::invalidNonce: return "invalidNonce";
    case C::duplicatePart: return "duplicatePart";
    case C::duplicateNonce: return "duplicateNonce";
    case C::envelopeMalformed: return "envelopeMalformed";
    case C::authenticationFailed: return "authenticationFailed";
    case C::aadMismatch: return "aadMismatch";
    case C::nonceMismatch: return "nonceMismatch";
    case C::missingKey: return "missingKey";
    case C::capacityUnavailable: return "capacityUnavailable";
    case C::quotaExceeded: return "quotaExceeded";
    case C::unsafeLayout: return "unsafeLayout";
    case C::invalidPrivateHandle: return "invalidPrivateHandle";
    case C::partTooLarge: return "partTooLarge";
    case C::transactionMalformed: return "transactionMalformed";
    case C::missingOrReorderedPart: return "missingOrReorderedPart";
    case C::finalizationNotConfirmed: return "finalizationNotConfirmed";
    case C::cleanupFailed: return "cleanupFailed";
    case C::finalizationCleanupPending: return "finalizationCleanupPending";
    case C::faultInjected: return "faultInjected";
    case C::legacyQMF1UploadNotSupported: return "legacyQMF1UploadNotSupported";
    case C::codecMismatch: return "codecMismatch";
    case C::manifestFull: return "manifestFull";
    case C::recordingClosed: return "recordingClosed";
    case C::keyUnavailable: return "keyUnavailable";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

// `what()` reads, for example, "SpoolError.missingKey"; code compares `case_`, not this text.
SpoolError::SpoolError(Case errorCase)
    : std::runtime_error("SpoolError." + std::string(toString(errorCase))), case_(errorCase) {}

bool isUnreadablePartError(SpoolError::Case errorCase) {
  using Case = SpoolError::Case;
  // `keyUnavailable` must stay out of this list: that key may answer later, and counting it here
  // would give up a part that can still be read.
  return errorCase == Case::envelopeMalformed || errorCase == Case::authenticationFailed ||
         errorCase == Case::aadMismatch || errorCase == Case::nonceMismatch || errorCase == Case::missingKey;
}

}  // namespace lw
