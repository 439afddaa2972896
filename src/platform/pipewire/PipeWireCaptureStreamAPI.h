#pragma once

// The capturers' stream on PipeWire: a capture stream of mono 32-bit float, bound by name to the
// node that is the default source (microphone) or the default sink (system mix, through its
// monitor: stream.capture.sink) when it opens, or by serial to an application's playback stream,
// which the server then feeds to its sink and to us alike. It never follows the session manager elsewhere
// (node.dont-reconnect): a change of device is the route monitor's business. Streams that follow
// the same part of the graph share one connection, made by the first open() that needs it: both
// tracks of a run are processed on one thread, not one each, and where one driver runs both
// devices a cycle wakes that thread once.

#include <map>
#include <memory>
#include <mutex>

#include "capture/AudioCaptureStreamAPI.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace lw {

// The connections that the capture streams of one owner (the capture source factory) share.
// Streams on one connection are called back on its one real-time thread, each still the only
// producer of its own queue. Thread-safe.
class PipeWireCaptureConnections {
 public:
  // Shared: streams that follow the same part of the graph share a connection. Per stream: each
  // stream has a connection, and so a real-time thread, of its own.
  enum class Sharing { shared, perStream };

  explicit PipeWireCaptureConnections(Sharing sharing) : sharing_(sharing) {}

  // The open connection of the streams that follow `follow`, or a new one when there is none or
  // the server dropped it. A connection lives while a stream holds it.
  std::shared_ptr<PipeWireConnection> connectionFollowing(PipeWireConnection::Follow follow);

 private:
  Sharing sharing_;
  std::mutex mutex_;
  std::map<PipeWireConnection::Follow, std::weak_ptr<PipeWireConnection>> open_;
};

class PipeWireCaptureStreamAPI final : public AudioCaptureStreamAPI {
 public:
  explicit PipeWireCaptureStreamAPI(std::shared_ptr<PipeWireCaptureConnections> connections);
  ~PipeWireCaptureStreamAPI() override;

  CaptureStreamFormat open(const CaptureStreamRequest& request, std::shared_ptr<CaptureInput> input) override;
  std::int32_t start() override;
  void close() noexcept override;

 private:
  struct Stream;
  std::shared_ptr<PipeWireCaptureConnections> connections_;
  std::shared_ptr<PipeWireConnection> connection_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace lw
