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

void logFailure(const Logger& log, const ServiceEvent& event) {
  if (const auto* failed = event.getIf<event::TrackFailed>()) {
    log.error("Recording track %{public}s failed and ended", PublicString(trackName(failed->track)));
  } else if (event.is<event::RecordingStartFailed>()) {
    log.error("A recording failed to start");
  } else if (event.is<event::UploadFailed>()) {
    log.error("The recording's upload failed");
  } else if (event.is<event::FinalizationFailed>()) {
    log.error("The recording's finalization failed");
  } else if (const auto* upload = event.getIf<event::UploadFailedFor>()) {
    log.error("Upload of recording %{public}s failed", PublicString(upload->recordingID));
  } else if (const auto* preflight = event.getIf<event::UploadPreflightFailedFor>()) {
    log.error("Upload of recording %{public}s failed before it began: %{public}s",
              PublicString(preflight->recordingID), PublicString(preflight->reasonCode));
  } else if (const auto* finalization = event.getIf<event::FinalizationFailedFor>()) {
    log.error("Finalization of recording %{public}s failed", PublicString(finalization->recordingID));
  } else if (const auto* policy = event.getIf<event::ClosedRecordingPolicyFailed>()) {
    log.error("The local policy of closed recording %{public}s could not be applied",
              PublicString(policy->recordingID));
  }
}

}  // namespace

FailureLoggingEffectHandler::FailureLoggingEffectHandler(std::shared_ptr<AppEffectHandling> inner,
                                                         std::shared_ptr<LogSink> log)
    : inner_(std::move(inner)), log_(std::make_shared<const Logger>(std::move(log), "recording")) {}

ServiceEventSender FailureLoggingEffectHandler::logging(const ServiceEventSender& send) const {
  return [log = log_, send](ServiceEvent event) {
    logFailure(*log, event);
    send(std::move(event));
  };
}

void FailureLoggingEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  inner_->handle(effect, logging(send));
}

void FailureLoggingEffectHandler::handleExternalURL(const std::string& url, const ServiceEventSender& send) {
  if (auto* handler = dynamic_cast<ExternalURLHandling*>(inner_.get())) handler->handleExternalURL(url, logging(send));
}

void FailureLoggingEffectHandler::shutdown() { inner_->shutdown(); }

}  // namespace lw
