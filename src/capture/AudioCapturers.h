#pragma once

// The two capturers a capture run starts, and what builds them. Start and stop run on the
// capturer's own serial lifecycle executor and resume the caller on its own executor; only the
// audio server's real-time callback writes into the track's packet queue.

#include <asio/awaitable.hpp>

#include <memory>

#include "capture/AudioSampleFormat.h"
#include "capture/BoundedAudioPacketQueue.h"
#include "capture/SystemAudioCaptureTarget.h"

namespace lw {

class MicrophoneCapturer {
 public:
  virtual ~MicrophoneCapturer() = default;
  // The queue's format once matched to what the device delivers. Throws the capturer's errors.
  virtual asio::awaitable<AudioSampleFormat> start() = 0;
  // Tears everything down; never throws. The capturer may be started again afterwards.
  virtual asio::awaitable<void> stop() = 0;
};

class ApplicationAudioCapturer {
 public:
  virtual ~ApplicationAudioCapturer() = default;
  virtual asio::awaitable<AudioSampleFormat> start(SystemAudioCaptureTarget target) = 0;
  virtual asio::awaitable<void> stop() = 0;
};

// Whether the user lets this application record the microphone.
class MicrophonePermissionReading {
 public:
  virtual ~MicrophonePermissionReading() = default;
  virtual bool isRecordPermissionGranted() = 0;
};

class CaptureSourceFactory {
 public:
  virtual ~CaptureSourceFactory() = default;
  virtual std::shared_ptr<MicrophoneCapturer> makeMicrophoneCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) = 0;
  virtual std::shared_ptr<ApplicationAudioCapturer> makeApplicationCapturer(
      std::shared_ptr<BoundedAudioPacketQueue> queue) = 0;
};

}  // namespace lw
