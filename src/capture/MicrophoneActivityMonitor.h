#pragma once

// Turns the source's snapshots into microphone activity observations, leaving out this
// application's own process so that its own recording never counts. Changes come from the
// source as they happen; a refresh every `refreshInterval` keeps a steady state coming and
// covers changes the source missed. An unchanged state reaches the consumer at most once a
// second.
//
// An actor on its strand; both operations of MicrophoneActivityMonitoring hop there themselves.

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/MicrophoneActivityMonitoring.h"
#include "capture/MicrophoneActivityObservationSource.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"

namespace lw {

// The state a snapshot means once `ownProcessIdentifier` is left out. A process whose id is
// unknown counts as another application.
MicrophoneActivityState summarizeMicrophoneActivity(const MicrophoneActivitySnapshot& snapshot,
                                                    std::int32_t ownProcessIdentifier);

class MicrophoneActivityMonitor final : public MicrophoneActivityMonitoring,
                                        public std::enable_shared_from_this<MicrophoneActivityMonitor> {
 public:
  static constexpr Duration kProductionRefreshInterval = std::chrono::seconds{2};

  // `sleeper` and `clock` outlive the monitor and its tasks.
  static std::shared_ptr<MicrophoneActivityMonitor> make(std::shared_ptr<MicrophoneActivityObservationSource> source,
                                                         std::int32_t ownProcessIdentifier, Duration refreshInterval,
                                                         Sleeper& sleeper, const Clock& clock, ActorStrand strand);
  ~MicrophoneActivityMonitor() override;

  asio::awaitable<AsyncStream<MicrophoneActivityObservation>> observations() override;
  asio::awaitable<void> stop() override;

 private:
  MicrophoneActivityMonitor(std::shared_ptr<MicrophoneActivityObservationSource> source,
                            std::int32_t ownProcessIdentifier, Duration refreshInterval, Sleeper& sleeper,
                            const Clock& clock, ActorStrand strand);

  using Continuation = AsyncStream<MicrophoneActivityObservation>::Continuation;

  // On the strand.
  static asio::awaitable<AsyncStream<MicrophoneActivityObservation>> beginObservation(
      std::shared_ptr<MicrophoneActivityMonitor> self);
  static asio::awaitable<void> stopObserving(std::shared_ptr<MicrophoneActivityMonitor> self);
  static asio::awaitable<void> handleStreamTermination(std::weak_ptr<MicrophoneActivityMonitor> monitor,
                                                       std::uint64_t generation);
  asio::awaitable<void> stopOnStrand();

  static asio::awaitable<void> relay(AsyncStream<MicrophoneActivityObservation> inner, Continuation outer);
  static asio::awaitable<void> refreshFallback(std::weak_ptr<MicrophoneActivityMonitor> monitor, Sleeper* sleeper,
                                               Duration interval, std::uint64_t generation);

  const std::shared_ptr<MicrophoneActivityObservationSource> source_;
  const std::int32_t ownProcessIdentifier_;
  const Duration refreshInterval_;
  Sleeper& sleeper_;
  const Clock& clock_;
  const ActorStrand strand_;

  std::uint64_t generation_ = 0;
  std::optional<Continuation> continuation_;
  TaskHandle observationTask_;
  TaskHandle refreshFallbackTask_;
};

}  // namespace lw
