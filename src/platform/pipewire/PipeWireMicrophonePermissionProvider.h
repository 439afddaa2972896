#pragma once

// Linux asks no one for microphone permission: any client of the user's PipeWire may record.
// What can stop a recording is a missing microphone or a missing server, so the answer is
// authorized when the server has a default source, denied when it has none, and unknown (for the
// caller: unavailable) when there is no server to ask.

#include <asio/any_io_executor.hpp>

#include "capture/DiagnosticMicrophonePermission.h"

namespace lw {

class PipeWireMicrophonePermissionProvider final : public DiagnosticMicrophonePermissionSystemProviding {
 public:
  // The server's answer is waited for (bounded) on `blocking`, the blocking pool in production.
  explicit PipeWireMicrophonePermissionProvider(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  asio::awaitable<DiagnosticMicrophonePermissionStatus> request() override;

 private:
  static asio::awaitable<DiagnosticMicrophonePermissionStatus> ask();

  asio::any_io_executor blocking_;
};

}  // namespace lw
