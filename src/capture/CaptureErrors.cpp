/*
 * Gives each capture exception its message at construction and keeps the case or status beside it,
 * so that handlers can branch on values and not on text. The microphone and application errors
 * take their text from the describe overload that matches their own Case type.
 */
#include "capture/CaptureErrors.h"

#include <string>

#include "core/Check.h"

namespace lw {
namespace {

std::string describe(MicrophoneCaptureError::Case c, std::int32_t status) {
  using Case = MicrophoneCaptureError::Case;
  switch (c) {
    case Case::audioServer:
      // Only this case puts the status in the text; with another case a status stays readable
      // through status() alone.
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
  // The switch has no default label, so compiler switch warnings can point at a newly added case.
  LW_UNREACHABLE("every case is listed above");
}

}  // namespace

// The base class is initialized before the members, so describe must read the parameters here, not
// case_ and status_.
MicrophoneCaptureError::MicrophoneCaptureError(Case c, std::int32_t status)
    : std::runtime_error(describe(c, status)), case_(c), status_(status) {}

AudioServerError::AudioServerError(std::int32_t status, const std::string& reason)
    : std::runtime_error("audio capture: " + reason + " (status " + std::to_string(status) + ")"), status_(status) {}

namespace {

std::string describe(ApplicationCaptureError::Case c, std::int32_t status) {
  using Case = ApplicationCaptureError::Case;
  switch (c) {
    case Case::audioServer:
      return "system audio capture: audio service status " + std::to_string(status);
    case Case::unsupportedTarget:
      return "system audio capture: unsupported target";
  }
  LW_UNREACHABLE("every case is listed above");
}

}  // namespace

ApplicationCaptureError::ApplicationCaptureError(Case c, std::int32_t status)
    : std::runtime_error(describe(c, status)), case_(c), status_(status) {}

CaptureSessionError::CaptureSessionError(Case c) : std::runtime_error("capture session: start failed"), case_(c) {}

}  // namespace lw
