#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"

#include "capture/CaptureErrors.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace lw {
namespace {

// Serials count up from the server's start; the low 32 bits tell two nodes apart in any real session.
std::optional<std::uint32_t> deviceOf(std::optional<std::uint64_t> serial) {
  if (!serial) return std::nullopt;
  return static_cast<std::uint32_t>(*serial);
}

}  // namespace

PipeWireAudioRouteSnapshotProvider::PipeWireAudioRouteSnapshotProvider(
    std::shared_ptr<MicrophonePermissionReading> permission)
    : permission_(std::move(permission)) {}

PipeWireAudioRouteSnapshotProvider::~PipeWireAudioRouteSnapshotProvider() = default;

AudioRouteSnapshot PipeWireAudioRouteSnapshotProvider::snapshot() {
  AudioRouteSnapshot snapshot;
  snapshot.microphonePermissionGranted = permission_->isRecordPermissionGranted();
  std::lock_guard lock(mutex_);
  if (connection_ && !connection_->isConnected()) connection_.reset();
  if (!connection_) {
    try {
      connection_ = PipeWireConnection::connect();
    } catch (const AudioServerError&) {
      return snapshot;
    }
  }
  PipeWireConnection::Defaults defaults = connection_->defaults();
  snapshot.inputDevice = deviceOf(defaults.sourceSerial);
  snapshot.outputDevice = deviceOf(defaults.sinkSerial);
  return snapshot;
}

}  // namespace lw
