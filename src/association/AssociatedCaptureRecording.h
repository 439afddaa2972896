#pragma once

// The server recording a claimed create made: its id, the claim that binds it to the meeting,
// and when the deployment saw the claim start.

#include <string>

namespace lw {

// Both ids are bounded identifiers. They tie a recording to a meeting, so descriptions hide them.
struct AssociatedCaptureBinding {
  std::string captureClaimID;
  std::string meetingID;

  bool operator==(const AssociatedCaptureBinding&) const = default;
};

// "AssociatedCaptureBinding(captureClaimID: [REDACTED], meetingID: [REDACTED])".
std::string description(const AssociatedCaptureBinding& binding);

struct AssociatedCaptureRecording {
  std::string recordingID;
  AssociatedCaptureBinding binding;
  // RFC 3339 UTC, from the status's capture lifecycle.
  std::string serverObservedAt;

  bool operator==(const AssociatedCaptureRecording&) const = default;
};

}  // namespace lw
