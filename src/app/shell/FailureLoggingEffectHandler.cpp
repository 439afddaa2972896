#include "app/shell/FailureLoggingEffectHandler.h"

#include <string>
#include <utility>

#include "core/Check.h"

namespace lw {

namespace {

std::string_view trackName(AudioTrack track) {
  switch (track) {
    case AudioTrack::microphone:
      return "microphone";
    case AudioTrack::system:
      return "system";
  }
  LW_UNREACHABLE("every track is listed");
}

std::string_view startFailureName(LocalRecordingStartFailure failure) {
  switch (failure) {
    case LocalRecordingStartFailure::connectionChanged:
      return "connection_changed";
    case LocalRecordingStartFailure::storageUnavailable:
      return "storage_unavailable";
    case LocalRecordingStartFailure::captureUnavailable:
      return "capture_unavailable";
    case LocalRecordingStartFailure::runtimeUnavailable:
      return "runtime_unavailable";
    case LocalRecordingStartFailure::unknown:
      return "unknown";
  }
  LW_UNREACHABLE("every failure is listed");
}

// A reason code the answering service did not give.
std::string_view orUnknown(std::string_view code) { return code.empty() ? std::string_view("unknown") : code; }

void logRecordingFailure(const Logger& log, const ServiceEvent& event) {
  if (const auto* failed = event.getIf<event::TrackFailed>()) {
    log.error("Recording track %{public}s failed and ended: %{public}s", PublicString(trackName(failed->track)),
              PublicString(toString(failed->reason)));
  } else if (const auto* start = event.getIf<event::RecordingStartFailed>()) {
    log.error("A recording failed to start: %{public}s",
              PublicString(start->trackFailure ? toString(*start->trackFailure) : "unknown"));
  } else if (const auto* preparation = event.getIf<event::AdHocRecordingPreparationFailedFor>()) {
    log.error("A recording failed to start: %{public}s", PublicString(startFailureName(preparation->failure)));
  } else if (const auto* upload = event.getIf<event::UploadFailed>()) {
    log.error("The recording's upload failed: %{public}s", PublicString(orUnknown(upload->reasonCode)));
  } else if (const auto* finalization = event.getIf<event::FinalizationFailed>()) {
    log.error("The recording's finalization failed: %{public}s", PublicString(orUnknown(finalization->reasonCode)));
  } else if (const auto* upload = event.getIf<event::UploadFailedFor>()) {
    log.error("Upload of recording %{public}s failed: %{public}s", PublicString(upload->recordingID),
              PublicString(orUnknown(upload->reasonCode)));
  } else if (const auto* preflight = event.getIf<event::UploadPreflightFailedFor>()) {
    log.error("Upload of recording %{public}s failed before it began: %{public}s",
              PublicString(preflight->recordingID), PublicString(preflight->reasonCode));
  } else if (const auto* finalization = event.getIf<event::FinalizationFailedFor>()) {
    log.error("Finalization of recording %{public}s failed: %{public}s", PublicString(finalization->recordingID),
              PublicString(orUnknown(finalization->reasonCode)));
  } else if (const auto* policy = event.getIf<event::ClosedRecordingPolicyFailed>()) {
    log.error("The local policy of closed recording %{public}s could not be applied",
              PublicString(policy->recordingID));
  }
}

// The road of a recording, for whoever follows it at debug level: what is asked of the services
// and what they answer when all goes well (failures have lines of their own above).
void logRecordingEffect(const Logger& log, const AppEffect& effect) {
  if (!log.isEnabled(LogLevel::debug)) return;
  if (effect.is<effect::BeginRecording>() || effect.is<effect::BeginAdHocRecording>()) {
    log.debug("Starting a recording");
  } else if (effect.is<effect::StopRecording>()) {
    log.debug("Stopping the recording");
  } else if (const auto* upload = effect.getIf<effect::UploadClosedRecording>()) {
    log.debug("Uploading recording %{public}s", PublicString(upload->recordingID));
  } else if (const auto* finalize = effect.getIf<effect::FinalizeClosedRecording>()) {
    log.debug("Finalizing recording %{public}s", PublicString(finalize->recordingID));
  }
}

void logRecordingProgress(const Logger& log, const ServiceEvent& event) {
  if (!log.isEnabled(LogLevel::debug)) return;
  if (event.is<event::RecordingStarted>() || event.is<event::AdHocRecordingStartedFor>()) {
    log.debug("The recording started");
  } else if (event.is<event::RecordingStopped>()) {
    log.debug("The recording stopped");
  } else if (const auto* closed = event.getIf<event::ClosedRecordingReadyForUpload>()) {
    log.debug("Recording %{public}s is closed and ready for upload", PublicString(closed->recordingID));
  } else if (const auto* uploaded = event.getIf<event::UploadSucceededFor>()) {
    log.debug("Upload of recording %{public}s succeeded", PublicString(uploaded->recordingID));
  } else if (const auto* waiting = event.getIf<event::UploadAwaitsKeychainFor>()) {
    log.debug("Upload of recording %{public}s waits for the keyring", PublicString(waiting->recordingID));
  } else if (const auto* finalized = event.getIf<event::FinalizationSucceededFor>()) {
    log.debug("Finalization of recording %{public}s succeeded", PublicString(finalized->recordingID));
  }
}

// Why a pairing ended without a connection, as the state machine will record it.
std::optional<ActionRequiredReason> pairingFailure(const ServiceEvent& event) {
  if (const auto* failed = event.getIf<event::PairingFailedFor>()) return failed->reason;
  if (event.is<event::PairingRetryRequiredFor>()) return ActionRequiredReason::pairingRetryRequired;
  if (event.is<event::PairingCredentialPersistenceRetryRequiredFor>()) {
    return ActionRequiredReason::pairingCredentialPersistenceUnavailable;
  }
  if (event.is<event::PairingFailed>()) return ActionRequiredReason::pairingFailed;
  if (event.is<event::PairingCallbackUnusable>()) return ActionRequiredReason::pairingCallbackUnusable;
  return std::nullopt;
}

}  // namespace

FailureLoggingEffectHandler::FailureLoggingEffectHandler(std::shared_ptr<AppEffectHandling> inner,
                                                         std::shared_ptr<LogSink> log)
    : inner_(std::move(inner)),
      recordingLog_(std::make_shared<const Logger>(log, "recording")),
      pairingLog_(std::make_shared<const Logger>(std::move(log), std::string(kPairingLogCategory))) {}

ServiceEventSender FailureLoggingEffectHandler::logging(const ServiceEventSender& send) const {
  return [recording = recordingLog_, pairing = pairingLog_, send](ServiceEvent event) {
    logRecordingFailure(*recording, event);
    logRecordingProgress(*recording, event);
    if (const std::optional<ActionRequiredReason> reason = pairingFailure(event)) {
      pairing->error("Pairing failed: %{public}s", PublicString(toString(*reason)));
    }
    send(std::move(event));
  };
}

void FailureLoggingEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  logRecordingEffect(*recordingLog_, effect);
  inner_->handle(effect, logging(send));
}

void FailureLoggingEffectHandler::handleExternalURL(const std::string& url, const ServiceEventSender& send) {
  if (auto* handler = dynamic_cast<ExternalURLHandling*>(inner_.get())) handler->handleExternalURL(url, logging(send));
}

void FailureLoggingEffectHandler::shutdown() { inner_->shutdown(); }

AppTransitionFunctions withPairingDeadlineLogging(AppTransitionFunctions transitions, std::shared_ptr<LogSink> log) {
  auto pairing = std::make_shared<const Logger>(std::move(log), std::string(kPairingLogCategory));
  transitions.onServiceEvent = [pairing, inner = std::move(transitions.onServiceEvent)](
                                   const AppState& state, const ServiceEvent& event, const TransitionContext& context) {
    TransitionResult result = inner(state, event, context);
    // Only a deadline that ended the attempt under way: a late one for an attempt already over is
    // no time-out.
    if (event.is<event::PairingDeadlineElapsed>() && !result.rejection) {
      pairing->error("Pairing failed: %{public}s", PublicString("timed_out"));
    }
    return result;
  };
  return transitions;
}

}  // namespace lw
