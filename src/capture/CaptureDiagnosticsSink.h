#pragma once

#include <utility>

#include "capture/CaptureModel.h"
#include "core/async/AsyncStream.h"

namespace lw {

// Where a capture session that has one yields each finished run's diagnostics. Production
// sessions get none.
class CaptureDiagnosticsSink {
 public:
  CaptureDiagnosticsSink() : CaptureDiagnosticsSink(AsyncStream<CaptureRunDiagnostics>::make()) {}

  AsyncStream<CaptureRunDiagnostics>& streamValue() { return stream_; }
  const AsyncStreamContinuation<CaptureRunDiagnostics>& continuation() const { return continuation_; }

 private:
  explicit CaptureDiagnosticsSink(
      std::pair<AsyncStream<CaptureRunDiagnostics>, AsyncStreamContinuation<CaptureRunDiagnostics>> channel)
      : stream_(std::move(channel.first)), continuation_(std::move(channel.second)) {}

  AsyncStream<CaptureRunDiagnostics> stream_;
  AsyncStreamContinuation<CaptureRunDiagnostics> continuation_;
};

}  // namespace lw
