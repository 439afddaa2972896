#include "recording/LocalRecordingRuntimeUnavailableReason.h"

#include <utility>

#include "core/Check.h"

namespace lw {

std::string_view toString(LocalRecordingRuntimeUnavailableReason reason) {
  using Reason = LocalRecordingRuntimeUnavailableReason;
  switch (reason) {
    case Reason::starterUnavailable: return "starter_unavailable";
    case Reason::effectHandlerPreparing: return "effect_handler_preparing";
    case Reason::effectHandlerActive: return "effect_handler_active";
    case Reason::runtimeOperationPending: return "runtime_operation_pending";
    case Reason::codecNotAccepted: return "codec_not_accepted";
    case Reason::recordingOwnerActive: return "recording_owner_active";
    case Reason::recordingOwnerPreparing: return "recording_owner_preparing";
    case Reason::captureSessionBuildFailed: return "capture_session_build_failed";
    case Reason::recordingActivationSuperseded: return "recording_activation_superseded";
  }
  LW_UNREACHABLE("every reason is listed above");
}

Logger makeAdHocRecordingLogger(std::shared_ptr<LogSink> sink) { return Logger(std::move(sink), "ad-hoc-recording"); }

void logRuntimeUnavailable(const Logger& logger, LocalRecordingRuntimeUnavailableReason reason) {
  logger.error("Local recording runtime unavailable: %{public}s", PublicString(toString(reason)));
}

}  // namespace lw
