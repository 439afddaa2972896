#pragma once

// The production capturers: both tracks on PipeWire, their set-up and tear-down on a strand of the
// blocking pool (the audio server's answers are waited for there). There is no fallback: without
// an audio server a capturer's start fails with the reason.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "capture/AudioCapturers.h"
#include "core/Random.h"

namespace lw {

class PipeWireCaptureConnections;

class SystemCaptureSourceFactory final : public CaptureSourceFactory {
 public:
  // `random` outlives the factory and its capturers.
  SystemCaptureSourceFactory(asio::any_io_executor blocking, RandomSource& random);
  // With the connections the capturers' streams take: how they share them.
  SystemCaptureSourceFactory(asio::any_io_executor blocking, RandomSource& random,
                             std::shared_ptr<PipeWireCaptureConnections> connections);

  std::shared_ptr<MicrophoneCapturer> makeMicrophoneCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override;
  std::shared_ptr<ApplicationAudioCapturer> makeApplicationCapturer(
      std::shared_ptr<BoundedAudioPacketQueue> queue) override;

 private:
  asio::any_io_executor blocking_;
  RandomSource& random_;
  // The streams of every capturer made here take their connections from it.
  std::shared_ptr<PipeWireCaptureConnections> connections_;
};

}  // namespace lw
