#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lw {

// The microphone capturer's errors; the packet queue throws unsupportedFormat for a device rate
// it cannot carry, and both capturers pass that on unchanged.
class MicrophoneCaptureError : public std::runtime_error {
 public:
  enum class Case { audioServer, permissionUnavailable, inputUnavailable, unsupportedFormat, alreadyStarted };

  explicit MicrophoneCaptureError(Case c, std::int32_t status = 0);
  Case errorCase() const noexcept { return case_; }
  // The audio service's status; meaningful for audioServer only.
  std::int32_t status() const noexcept { return status_; }

 private:
  Case case_;
  std::int32_t status_;
};

// The audio server refused or failed a step of a capturer's set-up: `status` is its error code
// (a negative errno from PipeWire), `reason` says which step and why, for the log.
class AudioServerError : public std::runtime_error {
 public:
  AudioServerError(std::int32_t status, const std::string& reason);
  std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// The system-mix capturer's errors.
class ApplicationCaptureError : public std::runtime_error {
 public:
  enum class Case { audioServer, unsupportedTarget };

  explicit ApplicationCaptureError(Case c, std::int32_t status = 0);
  Case errorCase() const noexcept { return case_; }
  std::int32_t status() const noexcept { return status_; }

 private:
  Case case_;
  std::int32_t status_;
};

// A capture session that could not start.
class CaptureSessionError : public std::runtime_error {
 public:
  enum class Case { startFailed };

  explicit CaptureSessionError(Case c = Case::startFailed);
  Case errorCase() const noexcept { return case_; }

 private:
  Case case_;
};

}  // namespace lw
