#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/Uuid.h"
#include "state/ActionRequiredReason.h"

namespace lw {

// A capture target the user selected; identified by its id alone.
struct RecordingCandidate {
  std::string id;
  bool operator==(const RecordingCandidate&) const = default;
};

// The id of the candidate that records the system mix.
inline constexpr std::string_view kSystemMixCandidateID = "system-mix";

// The only fixed target: the mix of every process but our own.
enum class FixedSystemCaptureTarget { globalMix };

enum class ClaimState { requested, approved };

namespace session {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Candidate {
  RecordingCandidate candidate;
  bool operator==(const Candidate&) const = default;
};
struct Confirming {
  RecordingCandidate candidate;
  bool operator==(const Confirming&) const = default;
};
struct Claiming {
  RecordingCandidate candidate;
  ClaimState claim = ClaimState::requested;
  bool operator==(const Claiming&) const = default;
};
struct Recording {
  RecordingCandidate candidate;
  bool operator==(const Recording&) const = default;
};
struct Stopping {
  RecordingCandidate candidate;
  bool operator==(const Stopping&) const = default;
};
// Stopping failed and must be retried.
struct StopRecovery {
  RecordingCandidate candidate;
  bool operator==(const StopRecovery&) const = default;
};
struct Finalizing {
  bool operator==(const Finalizing&) const = default;
};
struct Uploading {
  std::int64_t progressPercent = 0;
  bool operator==(const Uploading&) const = default;
};
// The last recording was uploaded; waits for the user's acknowledgement.
struct Uploaded {
  bool operator==(const Uploaded&) const = default;
};
struct ActionRequired {
  ActionRequiredReason reason{};
  bool operator==(const ActionRequired&) const = default;
};
struct AdHocCandidate {
  FixedSystemCaptureTarget target = FixedSystemCaptureTarget::globalMix;
  bool operator==(const AdHocCandidate&) const = default;
};
struct AdHocConfirming {
  FixedSystemCaptureTarget target = FixedSystemCaptureTarget::globalMix;
  bool operator==(const AdHocConfirming&) const = default;
};
struct AdHocPreparing {
  FixedSystemCaptureTarget target = FixedSystemCaptureTarget::globalMix;
  Uuid operation;
  bool operator==(const AdHocPreparing&) const = default;
};
}  // namespace session

// The foreground recording session and its outcome.
using SessionState =
    std::variant<session::Idle, session::Candidate, session::Confirming, session::Claiming,
                 session::Recording, session::Stopping, session::StopRecovery, session::Finalizing,
                 session::Uploading, session::Uploaded, session::ActionRequired,
                 session::AdHocCandidate, session::AdHocConfirming, session::AdHocPreparing>;

// True when the session is actionRequired with exactly this reason.
inline bool isActionRequired(const SessionState& session, ActionRequiredReason reason) {
  const auto* required = std::get_if<session::ActionRequired>(&session);
  return required != nullptr && required->reason == reason;
}

}  // namespace lw
