#pragma once

// Watches the audio route during a capture run: the default input and output devices, their
// formats and the microphone permission, sampled every `interval` on the injected Sleeper (the
// continuous clock). Each difference between two consecutive samples becomes AudioRouteEvents
// on the stream start() returns; the first sample is the baseline. Deadlines are taken after each
// sample, so samples drift by the time a sample takes instead of keeping to a grid.
//
// An actor: call start() and stop() through callActor on strand(). A monitor samples for one run
// only: once stopped it stays stopped, and a second start() gets a stream that has already ended.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "capture/AudioRoute.h"
#include "core/Time.h"
#include "core/async/AsyncStream.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"

namespace lw {

// Reads the current route; quick, and never fails (what cannot be read is absent).
class AudioRouteSnapshotProviding {
 public:
  virtual ~AudioRouteSnapshotProviding() = default;
  virtual AudioRouteSnapshot snapshot() = 0;
};

class AudioRouteMonitor {
 public:
  virtual ~AudioRouteMonitor() = default;
  virtual const ActorStrand& strand() const = 0;
  virtual asio::awaitable<AsyncStream<AudioRouteEvent>> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
};

class AudioRouteMonitorFactory {
 public:
  virtual ~AudioRouteMonitorFactory() = default;
  // A new monitor, not started.
  virtual std::shared_ptr<AudioRouteMonitor> makeMonitor() = 0;
};

class SystemAudioRouteMonitor final : public AudioRouteMonitor,
                                      public std::enable_shared_from_this<SystemAudioRouteMonitor> {
 public:
  // `sleeper` outlives the monitor and its sampling task.
  static std::shared_ptr<SystemAudioRouteMonitor> make(std::shared_ptr<AudioRouteSnapshotProviding> provider,
                                                       Sleeper& sleeper, Duration interval, ActorStrand strand);
  ~SystemAudioRouteMonitor() override;

  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<AsyncStream<AudioRouteEvent>> start() override;
  asio::awaitable<void> stop() override;

 private:
  SystemAudioRouteMonitor(std::shared_ptr<AudioRouteSnapshotProviding> provider, Sleeper& sleeper, Duration interval,
                          ActorStrand strand);

  static asio::awaitable<void> sample(std::weak_ptr<SystemAudioRouteMonitor> monitor, Sleeper* sleeper,
                                      Duration interval);

  std::shared_ptr<AudioRouteSnapshotProviding> provider_;
  Sleeper& sleeper_;
  Duration interval_;
  ActorStrand strand_;
  std::optional<AsyncStreamContinuation<AudioRouteEvent>> continuation_;
  TaskHandle samplingTask_;
  bool started_ = false;
};

class SystemAudioRouteMonitorFactory final : public AudioRouteMonitorFactory {
 public:
  static constexpr Duration kProductionInterval = std::chrono::seconds{1};

  // Each monitor gets a strand of `executor` (the worker pool's in production).
  SystemAudioRouteMonitorFactory(std::shared_ptr<AudioRouteSnapshotProviding> provider, Sleeper& sleeper,
                                 Duration interval, asio::any_io_executor executor)
      : provider_(std::move(provider)), sleeper_(sleeper), interval_(interval), executor_(std::move(executor)) {}

  std::shared_ptr<AudioRouteMonitor> makeMonitor() override;

 private:
  std::shared_ptr<AudioRouteSnapshotProviding> provider_;
  Sleeper& sleeper_;
  Duration interval_;
  asio::any_io_executor executor_;
};

}  // namespace lw
