#include "platform/pipewire/PipeWireMicrophonePermissionProvider.h"

#include "capture/CaptureErrors.h"
#include "core/async/ActorCall.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace lw {

asio::awaitable<DiagnosticMicrophonePermissionStatus> PipeWireMicrophonePermissionProvider::request() {
  co_return co_await callActor(blocking_, ask());
}

asio::awaitable<DiagnosticMicrophonePermissionStatus> PipeWireMicrophonePermissionProvider::ask() {
  try {
    std::unique_ptr<PipeWireConnection> connection = PipeWireConnection::connect();
    // A default that names no existing node is no microphone either.
    co_return connection->defaults().sourceSerial ? DiagnosticMicrophonePermissionStatus::authorized
                                                  : DiagnosticMicrophonePermissionStatus::denied;
  } catch (const AudioServerError&) {
    co_return DiagnosticMicrophonePermissionStatus::unknown;
  }
}

}  // namespace lw
