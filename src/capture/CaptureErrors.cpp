#include "capture/CaptureErrors.h"

#include <string>

#include "core/Check.h"

namespace lw {
namespace {

std::string describe(CoreAudioMicrophoneCaptureError::Case c, std::int32_t status) {
  using Case = CoreAudioMicrophoneCaptureError::Case;
  switch (c) {
    case Case::coreAudio:
      return "microphone capture: audio service status " + std::to_string(status);
    case Case::permissionUnavailable:
      return "microphone capture: permission unavailable";
    case Case::inputUnavailable:
      return "microphone capture: input unavailable";
    case Case::unsupportedFormat:
      return "microphone capture: unsupported format";
    case Case::alreadyStarted:
      return "microphone capture: already started";
  }
  LW_UNREACHABLE("every case is listed above");
}

}  // namespace

CoreAudioMicrophoneCaptureError::CoreAudioMicrophoneCaptureError(Case c, std::int32_t status)
    : std::runtime_error(describe(c, status)), case_(c), status_(status) {}

CoreAudioStatusError::CoreAudioStatusError(std::int32_t status, const std::string& reason)
    : std::runtime_error("audio capture: " + reason + " (status " + std::to_string(status) + ")"), status_(status) {}

namespace {

std::string describe(CoreAudioApplicationCaptureError::Case c, std::int32_t status) {
  using Case = CoreAudioApplicationCaptureError::Case;
  switch (c) {
    case Case::coreAudio:
      return "system audio capture: audio service status " + std::to_string(status);
    case Case::unsupportedTarget:
      return "system audio capture: unsupported target";
  }
  LW_UNREACHABLE("every case is listed above");
}

}  // namespace

CoreAudioApplicationCaptureError::CoreAudioApplicationCaptureError(Case c, std::int32_t status)
    : std::runtime_error(describe(c, status)), case_(c), status_(status) {}

CaptureSessionError::CaptureSessionError(Case c) : std::runtime_error("capture session: start failed"), case_(c) {}

}  // namespace lw
