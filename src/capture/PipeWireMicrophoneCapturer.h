#pragma once

// The microphone track: a capture stream on the default input, mono 32-bit float, matched to the
// rate the server delivers. Set-up and tear-down run on the lifecycle executor, one at a time;
// the server's real-time callback only copies into the queue through the shared CaptureInput.
// Every step that succeeded is recorded, so that tear-down undoes exactly those.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "capture/AudioCaptureStreamAPI.h"
#include "capture/AudioCapturers.h"

namespace lw {

class PipeWireMicrophoneCapturer final : public MicrophoneCapturer,
                                         public std::enable_shared_from_this<PipeWireMicrophoneCapturer> {
 public:
  // `lifecycle` must be a serial executor (a strand); its calls may block on the audio server.
  static std::shared_ptr<PipeWireMicrophoneCapturer> make(std::unique_ptr<AudioCaptureStreamAPI> api,
                                                          std::shared_ptr<MicrophonePermissionReading> permission,
                                                          std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                          asio::any_io_executor lifecycle);

  asio::awaitable<AudioSampleFormat> start() override;
  asio::awaitable<void> stop() override;

 private:
  PipeWireMicrophoneCapturer(std::unique_ptr<AudioCaptureStreamAPI> api,
                             std::shared_ptr<MicrophonePermissionReading> permission,
                             std::shared_ptr<BoundedAudioPacketQueue> queue, asio::any_io_executor lifecycle);

  // On the lifecycle executor.
  AudioSampleFormat startSequence();
  void tearDown() noexcept;

  std::unique_ptr<AudioCaptureStreamAPI> api_;
  std::shared_ptr<MicrophonePermissionReading> permission_;
  std::shared_ptr<BoundedAudioPacketQueue> queue_;
  std::shared_ptr<CaptureInput> input_;
  asio::any_io_executor lifecycle_;
  bool streamOpen_ = false;
  bool started_ = false;
};

// The queue's format is one a capturer can fill: mono, packed, a positive rate, and slots that hold
// at least one frame and no more than a 32-bit frame count.
bool isCapturableQueueFormat(const BoundedAudioPacketQueue& queue);

// Before the gate opens: makes resident the part of the queue's slots the stream's packets fill.
// The server's buffers follow the request; twice that leaves room for a graph that runs at another
// rate and resamples.
void prepareSlots(CaptureInput& input, const CaptureStreamRequest& request);

}  // namespace lw
