#pragma once

// Why a local recording runtime cannot start a recording; logged, never shown.

#include <memory>
#include <string_view>

#include "core/Log.h"

namespace lw {

enum class LocalRecordingRuntimeUnavailableReason {
  starterUnavailable,
  effectHandlerPreparing,
  effectHandlerActive,
  runtimeOperationPending,
  codecNotAccepted,
  recordingOwnerActive,
  recordingOwnerPreparing,
  // Reserved: nothing reports it.
  captureSessionBuildFailed,
  recordingActivationSuperseded,
};

// The logged text: "starter_unavailable", "effect_handler_preparing", …
std::string_view toString(LocalRecordingRuntimeUnavailableReason reason);

// The logger the ad-hoc recording and the recording owner's preparation log through.
Logger makeAdHocRecordingLogger(std::shared_ptr<LogSink> sink);

// One error line: "Local recording runtime unavailable: <reason>".
void logRuntimeUnavailable(const Logger& logger, LocalRecordingRuntimeUnavailableReason reason);

}  // namespace lw
