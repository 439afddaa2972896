#pragma once

// Header only: the capture services implement it, the coordinator subscribes to it. It needs
// Asio, so it is not part of lw_capture_values.

#include <asio/awaitable.hpp>

#include "state/MicrophoneActivity.h"
#include "core/async/AsyncStream.h"

namespace lw {

// The microphone-activity monitor: a serial executor that owns its state. Both operations run on
// that executor and resume the caller on the caller's own executor; neither fails.
class MicrophoneActivityMonitoring {
 public:
  virtual ~MicrophoneActivityMonitoring() = default;

  // Ends any observation in progress and starts a new one: its observations in the order they
  // were made, until the monitor is stopped.
  virtual asio::awaitable<AsyncStream<MicrophoneActivityObservation>> observations() = 0;
  // Ends the current observation stream, if any; harmless when nothing is observed.
  virtual asio::awaitable<void> stop() = 0;
};

}  // namespace lw
