/*
 * Opens, starts and closes one capture stream that feeds a bounded packet queue, from the monitor
 * of the default output or from one application's output. The public coroutines run their work on
 * the lifecycle executor in closures that hold the capturer weakly. startSequence builds the
 * request, opens the stream, gives the queue the delivered rate, readies the slots, opens the gate
 * and starts the stream. An exception on that path goes through tearDown before it reaches the
 * caller.
 */
#include "capture/PipeWireApplicationCapturer.h"

#include <cerrno>
#include <variant>

#include "capture/CaptureErrors.h"
#include "capture/PipeWireMicrophoneCapturer.h"
#include "core/Check.h"
#include "core/async/BlockingService.h"

namespace lw {
namespace {

using Error = ApplicationCaptureError;

// The selector must hold the alternative that the backend names, with at least one id in it; a
// mismatch or an empty list gives false.
bool selectorMatches(const ResolvedApplicationAudioTarget& target) {
  switch (target.backend) {
    case CaptureBackend::audioObjectIDs: {
      const auto* ids = std::get_if<application_audio_selector::AudioObjectIDs>(&target.selector);
      return ids != nullptr && !ids->ids.empty();
    }
    case CaptureBackend::bundleIDs: {
      const auto* ids = std::get_if<application_audio_selector::BundleIDs>(&target.selector);
      return ids != nullptr && !ids->ids.empty();
    }
  }
  LW_UNREACHABLE("every backend is listed above");
}

}  // namespace

std::shared_ptr<PipeWireApplicationCapturer> PipeWireApplicationCapturer::make(
    std::unique_ptr<AudioCaptureStreamAPI> api, std::shared_ptr<BoundedAudioPacketQueue> queue,
    asio::any_io_executor lifecycle, RandomSource& random) {
  return std::shared_ptr<PipeWireApplicationCapturer>(
      new PipeWireApplicationCapturer(std::move(api), std::move(queue), std::move(lifecycle), random));
}

PipeWireApplicationCapturer::PipeWireApplicationCapturer(std::unique_ptr<AudioCaptureStreamAPI> api,
                                                         std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                         asio::any_io_executor lifecycle, RandomSource& random)
    : api_(std::move(api)),
      queue_(std::move(queue)),
      input_(std::make_shared<CaptureInput>(queue_, CaptureInput::HostTimePolicy::optional,
                                            CaptureInput::Packing::gathered)),
      lifecycle_(std::move(lifecycle)),
      random_(random) {}

asio::awaitable<AudioSampleFormat> PipeWireApplicationCapturer::start(SystemAudioCaptureTarget target) {
  std::weak_ptr<PipeWireApplicationCapturer> weak = weak_from_this();
  // Built in a statement of its own: g++ 12 destroys a temporary closure twice in a
  // full-expression with co_await (see ActorCall.h).
  auto sequence = [weak, target = std::move(target)]() -> AudioSampleFormat {
    std::shared_ptr<PipeWireApplicationCapturer> self = weak.lock();
    if (!self) throw Error(Error::Case::unsupportedTarget);
    return self->startSequence(target);
  };
  co_return co_await runBlocking(lifecycle_, std::move(sequence));
}

asio::awaitable<void> PipeWireApplicationCapturer::stop() {
  std::weak_ptr<PipeWireApplicationCapturer> weak = weak_from_this();
  auto tearDown = [weak] {
    if (std::shared_ptr<PipeWireApplicationCapturer> self = weak.lock()) self->tearDown();
  };
  co_await runBlocking(lifecycle_, std::move(tearDown));
}

AudioSampleFormat PipeWireApplicationCapturer::startSequence(const SystemAudioCaptureTarget& target) {
  if (started_) throw Error(Error::Case::unsupportedTarget);
  try {
    CaptureStreamRequest request;
    request.source = CaptureStreamRequest::Source::defaultOutputMonitor;
    const char* namePrefix = kStreamNamePrefix;
    if (const auto* diagnostic = std::get_if<system_audio_capture_target::DiagnosticApplication>(&target)) {
      // A malformed target fails here as unsupportedTarget. A well-formed bundle target, say one
      // bundle id under the bundleIDs backend, passes this check and fails on the next one with
      // -EOPNOTSUPP instead.
      if (!selectorMatches(diagnostic->target)) throw Error(Error::Case::unsupportedTarget);
      const auto* processes = std::get_if<application_audio_selector::AudioObjectIDs>(&diagnostic->target.selector);
      // The server knows an application by its process, not by a bundle identifier.
      if (processes == nullptr) throw AudioServerError(-EOPNOTSUPP, "applications are captured by process id only");
      request.source = CaptureStreamRequest::Source::applicationOutput;
      request.processIDs = processes->ids;
      namePrefix = kDiagnosticStreamNamePrefix;
    }
    request.nodeName = namePrefix + random_.uuid().uppercaseString();
    request.sampleRate = queue_->format().sampleRate;
    request.maximumFrames = static_cast<std::uint32_t>(queue_->maximumPacketFrames());
    request.nodeDescription = kStreamDescription;
    // Set before the call, so that tearDown also closes a stream whose open threw half-way.
    streamOpen_ = true;
    CaptureStreamFormat delivered = api_->open(request, input_);
    if (delivered.channels != 1 || !delivered.float32 || !(delivered.sampleRate > 0)) {
      throw Error(Error::Case::unsupportedTarget);
    }
    // The queue takes the delivered rate before the format check and before start returns
    // queue_->format(), which the session compares with the queue's own.
    queue_->configureSampleRate(delivered.sampleRate);
    if (!isCapturableQueueFormat(*queue_)) throw Error(Error::Case::unsupportedTarget);
    prepareSlots(*input_, request);
    input_->gate().open();
    if (std::int32_t status = api_->start(); status != 0) throw Error(Error::Case::audioServer, status);
  } catch (...) {
    // tearDown is noexcept, so the rethrow below passes on the original error. It also closes the
    // gate again when api_->start() failed after the gate had opened.
    tearDown();
    throw;
  }
  // Set only on full success: a failed start leaves it false, so start may be called again.
  started_ = true;
  return queue_->format();
}

// Callable at whatever stage the start reached. The order matters: the gate closes, then the
// stream ends its callbacks, and only then is the rest flushed. Without an open stream the close
// is skipped, but the flush still runs.
void PipeWireApplicationCapturer::tearDown() noexcept {
  input_->gate().close();
  if (streamOpen_) api_->close();
  // The stream calls back no more: what it delivered while open goes to the queue.
  input_->flush();
  streamOpen_ = false;
  started_ = false;
}

}  // namespace lw
