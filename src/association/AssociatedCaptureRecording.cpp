/*
 * Prints a binding as fixed text that ignores its argument's values.
 */
#include "association/AssociatedCaptureRecording.h"

namespace lw {

std::string description(const AssociatedCaptureBinding&) {
  return "AssociatedCaptureBinding(captureClaimID: [REDACTED], meetingID: [REDACTED])";
}

}  // namespace lw
