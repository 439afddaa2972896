#pragma once

// A capturer without an audio server: it plays a signal (a sine tone, or samples read from a
// file) into the track's queue every 10 ms on the injected Sleeper, through the same real-time
// path as a real stream. It serves tests and machines without an audio server, and only when a
// composition asks for it by name (SyntheticCaptureSourceFactory): the production factory never
// falls back to it.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "capture/AudioCapturers.h"
#include "capture/CaptureCallback.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"

namespace lw {

// Mono samples at `sampleRate`, played in a loop.
struct SyntheticAudioSignal {
  std::int64_t sampleRate = 48'000;
  std::vector<float> samples;

  // One second of a sine of `frequency` Hz; whole-hertz frequencies loop without a seam.
  static SyntheticAudioSignal tone(double frequency, float amplitude, std::int64_t sampleRate = 48'000);
  // A file of raw little-endian 32-bit float mono samples. Throws std::runtime_error when it
  // cannot be read or holds no whole sample.
  static SyntheticAudioSignal rawFloatFile(const std::filesystem::path& path, std::int64_t sampleRate);
};

class SyntheticAudioCapturer final : public MicrophoneCapturer,
                                     public ApplicationAudioCapturer,
                                     public std::enable_shared_from_this<SyntheticAudioCapturer> {
 public:
  static constexpr Duration kPeriod = std::chrono::milliseconds{10};

  // `clock` and `sleeper` outlive the capturer; `executor` is a serial one (a strand), on which
  // start, stop and the delivery task run.
  static std::shared_ptr<SyntheticAudioCapturer> make(SyntheticAudioSignal signal,
                                                      std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                      asio::any_io_executor executor, const Clock& clock,
                                                      Sleeper& sleeper);
  ~SyntheticAudioCapturer() override;

  asio::awaitable<AudioSampleFormat> start() override;
  asio::awaitable<AudioSampleFormat> start(SystemAudioCaptureTarget target) override;
  asio::awaitable<void> stop() override;

 private:
  SyntheticAudioCapturer(SyntheticAudioSignal signal, std::shared_ptr<BoundedAudioPacketQueue> queue,
                         asio::any_io_executor executor, const Clock& clock, Sleeper& sleeper);

  asio::awaitable<AudioSampleFormat> beginOnExecutor();
  asio::awaitable<void> endOnExecutor();
  AudioSampleFormat begin();
  static asio::awaitable<void> play(std::weak_ptr<SyntheticAudioCapturer> capturer, Sleeper* sleeper);
  void deliverPeriod();

  SyntheticAudioSignal signal_;
  std::shared_ptr<CaptureInput> input_;
  asio::any_io_executor executor_;
  const Clock& clock_;
  Sleeper& sleeper_;
  TaskHandle task_;
  std::vector<float> period_;
  std::size_t position_ = 0;
  std::uint64_t framesDelivered_ = 0;
  std::uint64_t startHostTime_ = 0;
};

// Builds synthetic capturers for both tracks: the microphone plays `microphone`, the system track
// `system`.
class SyntheticCaptureSourceFactory final : public CaptureSourceFactory {
 public:
  SyntheticCaptureSourceFactory(SyntheticAudioSignal microphone, SyntheticAudioSignal system,
                                asio::any_io_executor executor, const Clock& clock, Sleeper& sleeper)
      : microphone_(std::move(microphone)),
        system_(std::move(system)),
        executor_(std::move(executor)),
        clock_(clock),
        sleeper_(sleeper) {}

  std::shared_ptr<MicrophoneCapturer> makeMicrophoneCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override;
  std::shared_ptr<ApplicationAudioCapturer> makeApplicationCapturer(
      std::shared_ptr<BoundedAudioPacketQueue> queue) override;

 private:
  SyntheticAudioSignal microphone_;
  SyntheticAudioSignal system_;
  asio::any_io_executor executor_;
  const Clock& clock_;
  Sleeper& sleeper_;
};

// The route of a machine without an audio server: it never changes, so a run over synthetic
// sources sees no route event.
class SyntheticAudioRouteSnapshotProvider final : public AudioRouteSnapshotProviding {
 public:
  AudioRouteSnapshot snapshot() override { return AudioRouteSnapshot{}; }
};

}  // namespace lw
