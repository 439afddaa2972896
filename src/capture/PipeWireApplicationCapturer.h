#pragma once

// The system track: a capture stream on the monitor of the default output, so it records what
// every application plays, mono 32-bit float. A diagnostic target records one application's
// audio instead: the stream takes the output stream of the application's process (found anew at
// every start, so a restart follows an application that made a new stream) before any sink mixes
// in the others. Each start names its stream afresh ("LumenwardenCapture-" or
// "LumenwardenDiagnostic-" and a new UUID, described as "Lumenwarden Capture (private)"), so that
// a restart never meets a stream that is still going away. The gate opens before the stream
// runs and closes first in tear-down.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "capture/AudioCaptureStreamAPI.h"
#include "capture/AudioCapturers.h"
#include "core/Random.h"

namespace lw {

class PipeWireApplicationCapturer final : public ApplicationAudioCapturer,
                                          public std::enable_shared_from_this<PipeWireApplicationCapturer> {
 public:
  static constexpr const char* kStreamNamePrefix = "LumenwardenCapture-";
  static constexpr const char* kDiagnosticStreamNamePrefix = "LumenwardenDiagnostic-";
  static constexpr const char* kStreamDescription = "Lumenwarden Capture (private)";

  // `lifecycle` must be a serial executor (a strand); `random` outlives the capturer.
  static std::shared_ptr<PipeWireApplicationCapturer> make(std::unique_ptr<AudioCaptureStreamAPI> api,
                                                           std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                           asio::any_io_executor lifecycle, RandomSource& random);

  asio::awaitable<AudioSampleFormat> start(SystemAudioCaptureTarget target) override;
  asio::awaitable<void> stop() override;

 private:
  PipeWireApplicationCapturer(std::unique_ptr<AudioCaptureStreamAPI> api,
                              std::shared_ptr<BoundedAudioPacketQueue> queue, asio::any_io_executor lifecycle,
                              RandomSource& random);

  AudioSampleFormat startSequence(const SystemAudioCaptureTarget& target);
  void tearDown() noexcept;

  std::unique_ptr<AudioCaptureStreamAPI> api_;
  std::shared_ptr<BoundedAudioPacketQueue> queue_;
  std::shared_ptr<CaptureInput> input_;
  asio::any_io_executor lifecycle_;
  RandomSource& random_;
  bool streamOpen_ = false;
  bool started_ = false;
};

}  // namespace lw
