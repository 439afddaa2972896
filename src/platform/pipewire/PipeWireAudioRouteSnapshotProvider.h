#pragma once

// The audio route as PipeWire's session manager sets it: the default source and sink, each
// identified by its node's serial (a node that is replaced gets a new serial even under the same
// name). Stream formats are not read: the streams ask for a fixed format and the server converts.
// Without a server every device is absent; the provider connects again at the next snapshot.

#include <memory>
#include <mutex>

#include "capture/AudioCapturers.h"
#include "capture/SystemAudioRouteMonitor.h"

namespace lw {

class PipeWireConnection;

class PipeWireAudioRouteSnapshotProvider final : public AudioRouteSnapshotProviding {
 public:
  explicit PipeWireAudioRouteSnapshotProvider(std::shared_ptr<MicrophonePermissionReading> permission);
  ~PipeWireAudioRouteSnapshotProvider() override;

  AudioRouteSnapshot snapshot() override;

 private:
  std::shared_ptr<MicrophonePermissionReading> permission_;
  std::mutex mutex_;
  std::unique_ptr<PipeWireConnection> connection_;
};

// Linux has no per-application record permission: every client of the user's PipeWire may
// record. The reader says so; a missing microphone shows up as a missing default source instead.
class PipeWireMicrophonePermissionReader final : public MicrophonePermissionReading {
 public:
  bool isRecordPermissionGranted() override { return true; }
};

}  // namespace lw
