#include "platform/pipewire/SystemCaptureSourceFactory.h"

#include <asio/strand.hpp>

#include "capture/PipeWireApplicationCapturer.h"
#include "capture/PipeWireMicrophoneCapturer.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/pipewire/PipeWireCaptureStreamAPI.h"

namespace lw {

SystemCaptureSourceFactory::SystemCaptureSourceFactory(asio::any_io_executor blocking, RandomSource& random)
    : SystemCaptureSourceFactory(
          std::move(blocking), random,
          std::make_shared<PipeWireCaptureConnections>(PipeWireCaptureConnections::Sharing::shared)) {}

SystemCaptureSourceFactory::SystemCaptureSourceFactory(asio::any_io_executor blocking, RandomSource& random,
                                                       std::shared_ptr<PipeWireCaptureConnections> connections)
    : blocking_(std::move(blocking)), random_(random), connections_(std::move(connections)) {}

std::shared_ptr<MicrophoneCapturer> SystemCaptureSourceFactory::makeMicrophoneCapturer(
    std::shared_ptr<BoundedAudioPacketQueue> queue) {
  return PipeWireMicrophoneCapturer::make(std::make_unique<PipeWireCaptureStreamAPI>(connections_),
                                          std::make_shared<PipeWireMicrophonePermissionReader>(), std::move(queue),
                                          asio::make_strand(blocking_));
}

std::shared_ptr<ApplicationAudioCapturer> SystemCaptureSourceFactory::makeApplicationCapturer(
    std::shared_ptr<BoundedAudioPacketQueue> queue) {
  return PipeWireApplicationCapturer::make(std::make_unique<PipeWireCaptureStreamAPI>(connections_), std::move(queue),
                                           asio::make_strand(blocking_), random_);
}

}  // namespace lw
