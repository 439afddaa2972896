/*
 * Captures the default input into a bounded packet queue and holds two format helpers that the
 * application capturer shares. start and stop post closures with a weak reference to the lifecycle
 * executor, where startSequence and tearDown do the work. startSequence checks state, permission
 * and queue format before it touches the audio server, then opens the stream, adopts its rate,
 * readies the slots, starts it and opens the gate last. A failure after the checks is undone by
 * tearDown.
 */
#include "capture/PipeWireMicrophoneCapturer.h"

#include <algorithm>
#include <limits>

#include "capture/CaptureErrors.h"
#include "core/async/BlockingService.h"

namespace lw {

// The upper bound is what makes the callers' cast of maximumPacketFrames to 32 bits lossless.
bool isCapturableQueueFormat(const BoundedAudioPacketQueue& queue) {
  AudioSampleFormat format = queue.format();
  return format.sampleRate > 0 && format.channels == 1 && format.layout == AudioPacketLayout::packedInterleaved &&
         queue.maximumPacketFrames() >= 1 && queue.maximumPacketFrames() <= std::numeric_limits<std::uint32_t>::max();
}

void prepareSlots(CaptureInput& input, const CaptureStreamRequest& request) {
  // The cap applies before the doubling: a request for 480 frames readies 960, and one above
  // kLargestRequestedFrames readies twice that limit.
  const std::uint32_t requested = std::min(request.maximumFrames, CaptureStreamRequest::kLargestRequestedFrames);
  input.prepareSlots(2 * requested);
}

std::shared_ptr<PipeWireMicrophoneCapturer> PipeWireMicrophoneCapturer::make(
    std::unique_ptr<AudioCaptureStreamAPI> api, std::shared_ptr<MicrophonePermissionReading> permission,
    std::shared_ptr<BoundedAudioPacketQueue> queue, asio::any_io_executor lifecycle) {
  return std::shared_ptr<PipeWireMicrophoneCapturer>(
      new PipeWireMicrophoneCapturer(std::move(api), std::move(permission), std::move(queue), std::move(lifecycle)));
}

PipeWireMicrophoneCapturer::PipeWireMicrophoneCapturer(std::unique_ptr<AudioCaptureStreamAPI> api,
                                                       std::shared_ptr<MicrophonePermissionReading> permission,
                                                       std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                       asio::any_io_executor lifecycle)
    : api_(std::move(api)),
      permission_(std::move(permission)),
      queue_(std::move(queue)),
      input_(std::make_shared<CaptureInput>(queue_, CaptureInput::HostTimePolicy::required,
                                            CaptureInput::Packing::gathered)),
      lifecycle_(std::move(lifecycle)) {}

asio::awaitable<AudioSampleFormat> PipeWireMicrophoneCapturer::start() {
  std::weak_ptr<PipeWireMicrophoneCapturer> weak = weak_from_this();
  // Built in a statement of its own: g++ 12 destroys a temporary closure twice in a
  // full-expression with co_await (see ActorCall.h).
  auto sequence = [weak]() -> AudioSampleFormat {
    std::shared_ptr<PipeWireMicrophoneCapturer> self = weak.lock();
    // The capturer was destroyed before the executor reached this closure, so no stream was
    // opened.
    if (!self) throw MicrophoneCaptureError(MicrophoneCaptureError::Case::inputUnavailable);
    return self->startSequence();
  };
  co_return co_await runBlocking(lifecycle_, std::move(sequence));
}

asio::awaitable<void> PipeWireMicrophoneCapturer::stop() {
  std::weak_ptr<PipeWireMicrophoneCapturer> weak = weak_from_this();
  auto tearDown = [weak] {
    if (std::shared_ptr<PipeWireMicrophoneCapturer> self = weak.lock()) self->tearDown();
  };
  co_await runBlocking(lifecycle_, std::move(tearDown));
}

AudioSampleFormat PipeWireMicrophoneCapturer::startSequence() {
  using Error = MicrophoneCaptureError;
  // These three checks stand outside the try block on purpose: a second start is refused without
  // tearing down the stream that already runs.
  if (streamOpen_) throw Error(Error::Case::alreadyStarted);
  if (!permission_->isRecordPermissionGranted()) throw Error(Error::Case::permissionUnavailable);
  if (!isCapturableQueueFormat(*queue_)) throw Error(Error::Case::unsupportedFormat);

  try {
    CaptureStreamRequest request;
    request.source = CaptureStreamRequest::Source::defaultInput;
    request.sampleRate = queue_->format().sampleRate;
    request.maximumFrames = static_cast<std::uint32_t>(queue_->maximumPacketFrames());
    // The stream exists from here on, even when open() failed half-way.
    streamOpen_ = true;
    CaptureStreamFormat delivered = api_->open(request, input_);
    if (delivered.channels != 1 || !delivered.float32) throw Error(Error::Case::unsupportedFormat);
    queue_->configureSampleRate(delivered.sampleRate);
    // Checked again because the rate has changed since the first check: a delivered rate of zero
    // or less is caught here.
    if (!isCapturableQueueFormat(*queue_)) throw Error(Error::Case::unsupportedFormat);
    prepareSlots(*input_, request);
    if (std::int32_t status = api_->start(); status != 0) throw Error(Error::Case::audioServer, status);
    started_ = true;
  } catch (...) {
    tearDown();
    throw;
  }
  // Opened only once the stream has started, so a start that fails never opens the gate.
  input_->gate().open();
  return queue_->format();
}

// Does no more than close the gate when no stream is open, so stop may come before a start or
// twice. Otherwise the stream must be closed before the flush, since its callbacks use the same
// input.
void PipeWireMicrophoneCapturer::tearDown() noexcept {
  input_->gate().close();
  if (!streamOpen_) return;
  api_->close();
  // The stream calls back no more: what it delivered while open goes to the queue.
  input_->flush();
  started_ = false;
  streamOpen_ = false;
}

}  // namespace lw
