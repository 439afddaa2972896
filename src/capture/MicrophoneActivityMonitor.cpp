/*
 * Runs one microphone observation at a time as a pipeline: the source's snapshots are summarized
 * and timestamped on its strand, pass through an inner stream, and are thinned out by a relay task
 * before they reach the consumer's outer stream. A second task periodically asks the source to
 * refresh. Starting, stopping and a consumer leaving all go through the monitor's strand and share
 * generation_, which tells work of the current observation from leftovers of an earlier one.
 * Starting always stops the previous observation first.
 */
#include "capture/MicrophoneActivityMonitor.h"

#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include "core/async/ActorCall.h"

namespace lw {
namespace {

// An unchanged state is passed on again only after this long.
constexpr Duration kUnchangedStateInterval = std::chrono::seconds{1};

}  // namespace

MicrophoneActivityState summarizeMicrophoneActivity(const MicrophoneActivitySnapshot& snapshot,
                                                    std::int32_t ownProcessIdentifier) {
  const auto* inputs = std::get_if<MicrophoneActivitySnapshot::Inputs>(&snapshot.value);
  if (inputs == nullptr) return microphone_activity::Unavailable{};
  std::int64_t count = 0;
  const MicrophoneActivitySnapshot::InputProcess* only = nullptr;
  // With own id 40 and processes 40, 77 and one without an id, the count is 2 and no label is
  // given. `only` ends up as the last process counted, so it is meaningful just when the count is
  // 1.
  for (const MicrophoneActivitySnapshot::InputProcess& process : inputs->processes) {
    if (process.pid && *process.pid == ownProcessIdentifier) continue;
    ++count;
    only = &process;
  }
  if (count == 0) return microphone_activity::Inactive{};
  MicrophoneActivitySummary summary{count, std::nullopt};
  if (count == 1) summary.displayLabel = only->displayLabel;
  return microphone_activity::Active{std::move(summary)};
}

std::shared_ptr<MicrophoneActivityMonitor> MicrophoneActivityMonitor::make(
    std::shared_ptr<MicrophoneActivityObservationSource> source, std::int32_t ownProcessIdentifier,
    Duration refreshInterval, Sleeper& sleeper, const Clock& clock, ActorStrand strand) {
  return std::shared_ptr<MicrophoneActivityMonitor>(new MicrophoneActivityMonitor(
      std::move(source), ownProcessIdentifier, refreshInterval, sleeper, clock, std::move(strand)));
}

MicrophoneActivityMonitor::MicrophoneActivityMonitor(std::shared_ptr<MicrophoneActivityObservationSource> source,
                                                     std::int32_t ownProcessIdentifier, Duration refreshInterval,
                                                     Sleeper& sleeper, const Clock& clock, ActorStrand strand)
    : source_(std::move(source)),
      ownProcessIdentifier_(ownProcessIdentifier),
      refreshInterval_(refreshInterval),
      sleeper_(sleeper),
      clock_(clock),
      strand_(std::move(strand)) {}

// A destructor cannot await the source's stop(). The emit callback holds no pointer to the
// monitor, so a late snapshot does not reach the destroyed object.
MicrophoneActivityMonitor::~MicrophoneActivityMonitor() {
  refreshFallbackTask_.cancel();
  observationTask_.cancel();
  if (continuation_) continuation_->finish();
}

asio::awaitable<AsyncStream<MicrophoneActivityObservation>> MicrophoneActivityMonitor::observations() {
  co_return co_await callActor(strand_, beginObservation(shared_from_this()));
}

asio::awaitable<void> MicrophoneActivityMonitor::stop() {
  co_await callActor(strand_, stopObserving(shared_from_this()));
}

asio::awaitable<AsyncStream<MicrophoneActivityObservation>> MicrophoneActivityMonitor::beginObservation(
    std::shared_ptr<MicrophoneActivityMonitor> self) {
  co_await self->stopOnStrand();
  // A termination still queued for an earlier stream carries the earlier number, so it cannot stop
  // the observation that begins here.
  const std::uint64_t generation = ++self->generation_;

  auto [outer, continuation] = AsyncStream<MicrophoneActivityObservation>::make();
  self->continuation_ = continuation;
  // A consumer that goes away stops the monitor, unless a newer stream or a stop came first.
  continuation.onTermination([monitor = self->weak_from_this(), strand = self->strand_, generation](
                                 AsyncStreamTermination) {
    // The hop to the strand comes before generation_ is read. The monitor is held weakly, so an
    // open stream does not keep it alive.
    asio::post(strand, [monitor, strand, generation] {
      spawnTask(strand, handleStreamTermination(monitor, generation));
    });
  });

  auto [inner, innerContinuation] = AsyncStream<MicrophoneActivityObservation>::make();
  self->observationTask_ = spawnTask(self->strand_, relay(std::move(inner), continuation));

  // Runs on the source's strand, so it captures copies and the clock's address rather than the
  // monitor, whose state belongs to another strand. The time is taken here, so waiting in the
  // inner stream does not change it.
  MicrophoneActivityObservationSource::Emit emit =
      [generation, innerContinuation, own = self->ownProcessIdentifier_, clock = &self->clock_](
          std::uint64_t emitted, MicrophoneActivitySnapshot snapshot) {
        if (emitted != generation) return;
        innerContinuation.yield(
            MicrophoneActivityObservation{summarizeMicrophoneActivity(snapshot, own), clock->continuousNow()});
      };
  co_await callActor(self->source_->strand(), self->source_->start(generation, std::move(emit)));

  self->refreshFallbackTask_.cancel();
  self->refreshFallbackTask_ =
      spawnTask(self->strand_, refreshFallback(self->weak_from_this(), &self->sleeper_, self->refreshInterval_,
                                               generation));
  co_return std::move(outer);
}

asio::awaitable<void> MicrophoneActivityMonitor::stopObserving(std::shared_ptr<MicrophoneActivityMonitor> self) {
  // Advanced before the await, so a refresh or termination that resumes while the source is
  // stopping already finds its generation out of date.
  ++self->generation_;
  co_await self->stopOnStrand();
}

asio::awaitable<void> MicrophoneActivityMonitor::handleStreamTermination(
    std::weak_ptr<MicrophoneActivityMonitor> monitor, std::uint64_t generation) {
  std::shared_ptr<MicrophoneActivityMonitor> self = monitor.lock();
  if (!self || self->generation_ != generation) co_return;
  // Advancing the generation makes another termination of the same stream a no-op.
  self->generation_ = generation + 1;
  co_await self->stopOnStrand();
}

// Stops the producers before the consumer's stream: first the refresh timer, then the source, then
// the outer stream and the relay. It also runs before the first start, so the source gets a stop()
// with no start() before it. Taking continuation_ out before finishing it means no later stop
// finishes the same stream again.
asio::awaitable<void> MicrophoneActivityMonitor::stopOnStrand() {
  refreshFallbackTask_.cancel();
  refreshFallbackTask_ = TaskHandle{};
  co_await callActor(source_->strand(), source_->stop());
  if (std::optional<Continuation> continuation = std::exchange(continuation_, std::nullopt)) continuation->finish();
  observationTask_.cancel();
  observationTask_ = TaskHandle{};
}

asio::awaitable<void> MicrophoneActivityMonitor::relay(AsyncStream<MicrophoneActivityObservation> inner,
                                                       Continuation outer) {
  std::optional<MicrophoneActivityObservation> last;
  while (std::optional<MicrophoneActivityObservation> observation = co_await inner.next()) {
    // The interval counts from the last observation passed on, not the last one received. Equal
    // states at 0, 0.4 and 1.0 seconds pass the first and third; measuring from dropped ones could
    // hold back a steady state for ever. A changed state passes at once.
    if (last && last->state == observation->state && observation->observedAt - last->observedAt < kUnchangedStateInterval) {
      continue;
    }
    last = observation;
    outer.yield(std::move(*observation));
  }
}

asio::awaitable<void> MicrophoneActivityMonitor::refreshFallback(std::weak_ptr<MicrophoneActivityMonitor> monitor,
                                                                 Sleeper* sleeper, Duration interval,
                                                                 std::uint64_t generation) {
  for (;;) {
    try {
      co_await sleeper->sleep(interval);
    } catch (const asio::system_error&) {
      co_return;
    }
    // Locked only after the sleep, so the waiting task does not keep the monitor alive. That is
    // also why the sleeper and interval are passed in rather than read from the monitor.
    std::shared_ptr<MicrophoneActivityMonitor> self = monitor.lock();
    if (!self || self->generation_ != generation || !self->continuation_) co_return;
    self->source_->requestRefresh();
  }
}

}  // namespace lw
