#pragma once

// The error of every spool operation, thrown too by the spool's records (timing, timeline, gap)
// where they travel inside the wire records.

#include <stdexcept>
#include <string_view>

namespace lw {

class SpoolError : public std::runtime_error {
 public:
  // In this order: the order is the case number.
  enum class Case {
    invalidManifest,
    invalidIdentifier,
    invalidNonce,
    duplicatePart,
    duplicateNonce,
    envelopeMalformed,
    authenticationFailed,
    aadMismatch,
    nonceMismatch,
    missingKey,
    capacityUnavailable,
    quotaExceeded,
    unsafeLayout,
    invalidPrivateHandle,
    partTooLarge,
    transactionMalformed,
    missingOrReorderedPart,
    finalizationNotConfirmed,
    cleanupFailed,
    finalizationCleanupPending,
    faultInjected,
    legacyQMF1UploadNotSupported,
    codecMismatch,
    // The manifest has no room for another part: capture ends the recording and closes it.
    manifestFull,
    // The recording's manifest is closed: it takes no more parts.
    recordingClosed,
    // The keyring did not answer (locked, its prompt unanswered, no provider): the key may well
    // be there, so whatever needed it is tried again later. Only missingKey says it is gone.
    keyUnavailable,
  };

  explicit SpoolError(Case errorCase);

  Case errorCase() const { return case_; }

  friend bool operator==(const SpoolError& a, const SpoolError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

std::string_view toString(SpoolError::Case errorCase);

// A stored part that fails to open or decrypt with one of these can no longer be read: its key is
// gone, or its file is not what its record says.
bool isUnreadablePartError(SpoolError::Case errorCase);

}  // namespace lw
