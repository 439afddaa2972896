/*
 * Plays a fixed signal as if it were live audio and builds such capturers for the microphone and
 * system tracks. start() hops to the capturer's serial executor, where begin() sets the queue's
 * rate, opens the input gate and spawns the delivery task. That task sleeps one period at a time
 * and has deliverPeriod() copy the next slice of the looping signal into the input with computed
 * timing. stop() closes the gate and cancels the task on the same executor, so the playback state
 * needs no lock.
 */
#include "capture/SyntheticAudioCapturer.h"


#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "capture/CaptureErrors.h"
#include "core/async/ActorCall.h"

namespace lw {

SyntheticAudioSignal SyntheticAudioSignal::tone(double frequency, float amplitude, std::int64_t sampleRate) {
  SyntheticAudioSignal signal;
  signal.sampleRate = sampleRate;
  signal.samples.resize(static_cast<std::size_t>(sampleRate));
  for (std::size_t i = 0; i < signal.samples.size(); ++i) {
    // At 1,000 Hz and 48,000 samples a second a cycle takes 48 samples, so sample 12 has the phase
    // pi/2 and holds the full amplitude.
    double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / static_cast<double>(sampleRate);
    signal.samples[i] = amplitude * static_cast<float>(std::sin(phase));
  }
  return signal;
}

SyntheticAudioSignal SyntheticAudioSignal::rawFloatFile(const std::filesystem::path& path, std::int64_t sampleRate) {
  static_assert(std::endian::native == std::endian::little, "raw sample files are little-endian");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("synthetic audio: cannot open " + path.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("synthetic audio: cannot read " + path.string());
  SyntheticAudioSignal signal;
  signal.sampleRate = sampleRate;
  // Integer division drops an incomplete last sample: 10 bytes give 2 samples and the last 2 bytes
  // are ignored.
  signal.samples.resize(bytes.size() / sizeof(float));
  if (signal.samples.empty()) throw std::runtime_error("synthetic audio: no samples in " + path.string());
  std::memcpy(signal.samples.data(), bytes.data(), signal.samples.size() * sizeof(float));
  return signal;
}

std::shared_ptr<SyntheticAudioCapturer> SyntheticAudioCapturer::make(SyntheticAudioSignal signal,
                                                                     std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                                     asio::any_io_executor executor,
                                                                     const Clock& clock, Sleeper& sleeper) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because begin() calls weak_from_this().
  return std::shared_ptr<SyntheticAudioCapturer>(
      new SyntheticAudioCapturer(std::move(signal), std::move(queue), std::move(executor), clock, sleeper));
}

SyntheticAudioCapturer::SyntheticAudioCapturer(SyntheticAudioSignal signal,
                                               std::shared_ptr<BoundedAudioPacketQueue> queue,
                                               asio::any_io_executor executor, const Clock& clock, Sleeper& sleeper)
    : signal_(std::move(signal)),
      input_(std::make_shared<CaptureInput>(std::move(queue), CaptureInput::HostTimePolicy::optional)),
      executor_(std::move(executor)),
      clock_(clock),
      sleeper_(sleeper) {
  // A rate below 100 would make the period zero frames long, and an empty signal would make
  // deliverPeriod() divide by zero when it wraps.
  if (signal_.samples.empty() || signal_.sampleRate < 100) {
    throw std::invalid_argument("synthetic audio: a signal needs samples and a rate of at least 100 Hz");
  }
  // One period is a hundredth of a second: 480 frames at 48,000 Hz, 441 at 44,100 Hz. The buffer
  // is sized once and refilled for each delivery.
  period_.resize(static_cast<std::size_t>(signal_.sampleRate / 100));
}

SyntheticAudioCapturer::~SyntheticAudioCapturer() { task_.cancel(); }

// Start and stop run on the capturer's own executor, where its delivery task runs too, and
// resume the caller on its own executor.
asio::awaitable<AudioSampleFormat> SyntheticAudioCapturer::start() {
  co_return co_await callActor(executor_, beginOnExecutor());
}

asio::awaitable<AudioSampleFormat> SyntheticAudioCapturer::start(SystemAudioCaptureTarget) {
  // The target is ignored: the system track plays the configured signal whichever target is asked
  // for.
  co_return co_await callActor(executor_, beginOnExecutor());
}

asio::awaitable<void> SyntheticAudioCapturer::stop() { co_await callActor(executor_, endOnExecutor()); }

asio::awaitable<AudioSampleFormat> SyntheticAudioCapturer::beginOnExecutor() { co_return begin(); }

asio::awaitable<void> SyntheticAudioCapturer::endOnExecutor() {
  // The gate closes before the task is cancelled. Resetting the handle brings back the state
  // begin() finds on a first start, so the capturer can start again.
  input_->gate().close();
  task_.cancel();
  task_ = TaskHandle{};
  co_return;
}

AudioSampleFormat SyntheticAudioCapturer::begin() {
  if (!task_.isFinished()) {
    throw MicrophoneCaptureError(MicrophoneCaptureError::Case::alreadyStarted);
  }
  // The queue gets its rate before the gate opens, and the gate opens before the task can deliver
  // a first period.
  input_->queue().configureSampleRate(static_cast<double>(signal_.sampleRate));
  // Host time from the injected clock, so that tests fix it; both synthetic tracks of a run share
  // it, which is all their alignment needs.
  startHostTime_ = static_cast<std::uint64_t>(clock_.continuousNow().time_since_epoch().count());
  // Sample times restart at zero together with the new host start time. position_ is kept, so a
  // restart goes on in the signal where the last run left it.
  framesDelivered_ = 0;
  input_->gate().open();
  task_ = spawnTask(executor_, play(weak_from_this(), &sleeper_));
  return input_->queue().format();
}

asio::awaitable<void> SyntheticAudioCapturer::play(std::weak_ptr<SyntheticAudioCapturer> capturer, Sleeper* sleeper) {
  for (;;) {
    // The sleep comes first, so the first audio arrives one period after the start. No strong
    // reference is held while sleeping, which lets the capturer be destroyed meanwhile; the loop
    // then ends at the failed lock.
    co_await sleeper->sleep(kPeriod);
    std::shared_ptr<SyntheticAudioCapturer> self = capturer.lock();
    if (!self) co_return;
    self->deliverPeriod();
  }
}

void SyntheticAudioCapturer::deliverPeriod() {
  for (float& sample : period_) {
    sample = signal_.samples[position_];
    position_ = (position_ + 1) % signal_.samples.size();
  }
  CaptureCallbackTiming timing;
  timing.sampleTime = static_cast<double>(framesDelivered_);
  // Computed from the total frame count, so neither rounding nor a late wake-up adds up over a
  // run. At 48,000 Hz the second period starts 480 frames in, 10,000,000 ns after the start.
  timing.hostTime = startHostTime_ + framesDelivered_ * 1'000'000'000u / static_cast<std::uint64_t>(signal_.sampleRate);
  input_->deliver(period_.data(), static_cast<std::uint32_t>(period_.size()), timing);
  framesDelivered_ += period_.size();
}

std::shared_ptr<MicrophoneCapturer> SyntheticCaptureSourceFactory::makeMicrophoneCapturer(
    std::shared_ptr<BoundedAudioPacketQueue> queue) {
  // The signal is copied, so the factory can build further capturers from it.
  return SyntheticAudioCapturer::make(microphone_, std::move(queue), executor_, clock_, sleeper_);
}

std::shared_ptr<ApplicationAudioCapturer> SyntheticCaptureSourceFactory::makeApplicationCapturer(
    std::shared_ptr<BoundedAudioPacketQueue> queue) {
  return SyntheticAudioCapturer::make(system_, std::move(queue), executor_, clock_, sleeper_);
}

}  // namespace lw
