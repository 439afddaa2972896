/*
 * Samples the audio route at a fixed interval and streams the differences to one consumer. start()
 * creates the stream and spawns sample() on the monitor's strand; stop() cancels that task and
 * ends the stream. continuation_ is the state they share: while it is set the run is live, and
 * sample() quits when it finds it empty.
 */
#include "capture/SystemAudioRouteMonitor.h"

#include <asio/system_error.hpp>

namespace lw {

std::shared_ptr<SystemAudioRouteMonitor> SystemAudioRouteMonitor::make(
    std::shared_ptr<AudioRouteSnapshotProviding> provider, Sleeper& sleeper, Duration interval, ActorStrand strand) {
  return std::shared_ptr<SystemAudioRouteMonitor>(
      new SystemAudioRouteMonitor(std::move(provider), sleeper, interval, std::move(strand)));
}

SystemAudioRouteMonitor::SystemAudioRouteMonitor(std::shared_ptr<AudioRouteSnapshotProviding> provider,
                                                 Sleeper& sleeper, Duration interval, ActorStrand strand)
    : provider_(std::move(provider)), sleeper_(sleeper), interval_(interval), strand_(std::move(strand)) {}

SystemAudioRouteMonitor::~SystemAudioRouteMonitor() { samplingTask_.cancel(); }

asio::awaitable<AsyncStream<AudioRouteEvent>> SystemAudioRouteMonitor::start() {
  auto [stream, continuation] = AsyncStream<AudioRouteEvent>::make();
  if (started_) {
    continuation.finish();
    co_return std::move(stream);
  }
  started_ = true;
  // Stored before the task is spawned, because sample() returns at once when there is no
  // continuation.
  continuation_ = std::move(continuation);
  samplingTask_ = spawnTask(strand_, sample(weak_from_this(), &sleeper_, interval_));
  co_return std::move(stream);
}

asio::awaitable<void> SystemAudioRouteMonitor::stop() {
  samplingTask_.cancel();
  samplingTask_ = TaskHandle{};
  if (continuation_) {
    // The member is emptied before the stream is finished, so a sampling step that resumes later
    // finds no stream to yield to.
    std::optional<AsyncStreamContinuation<AudioRouteEvent>> continuation = std::exchange(continuation_, std::nullopt);
    continuation->finish();
  }
  co_return;
}

asio::awaitable<void> SystemAudioRouteMonitor::sample(std::weak_ptr<SystemAudioRouteMonitor> monitor,
                                                      Sleeper* sleeper, Duration interval) {
  AudioRouteSnapshot baseline;
  if (std::shared_ptr<SystemAudioRouteMonitor> self = monitor.lock()) {
    baseline = self->provider_->snapshot();
  } else {
    co_return;
  }
  for (;;) {
    // The strong reference lives only for this statement, so the monitor can be destroyed during
    // the sleep that follows.
    if (std::shared_ptr<SystemAudioRouteMonitor> self = monitor.lock(); !self || !self->continuation_) co_return;
    try {
      co_await sleeper->sleep(interval);
    } catch (const asio::system_error&) {
      // A sleep cut short counts as done; stop() has cleared the stream when it was a stop.
    }
    std::shared_ptr<SystemAudioRouteMonitor> self = monitor.lock();
    if (!self || !self->continuation_) co_return;
    AudioRouteSnapshot current = self->provider_->snapshot();
    for (AudioRouteEvent event : audioRouteEvents(baseline, current)) self->continuation_->yield(event);
    // The next comparison is with this sample, so a lasting change is reported once.
    baseline = current;
  }
}

std::shared_ptr<AudioRouteMonitor> SystemAudioRouteMonitorFactory::makeMonitor() {
  // Each monitor gets a strand of its own, so one run's sampling does not serialize with
  // another's.
  return SystemAudioRouteMonitor::make(provider_, sleeper_, interval_, makeStrand(executor_));
}

}  // namespace lw
