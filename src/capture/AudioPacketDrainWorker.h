#pragma once

// Moves one track's audio from its packet queue into its pipeline, in capture order and off the
// real-time thread. Every 10 ms (on the run's CaptureDrainTicker) a drain pass empties the queue
// on the ticker's strand into an unbounded stream; one consumer task, on the pipeline's strand,
// feeds the stream to the pipeline and hands every non-empty answer to the event sink. A pass
// that finds the queue empty does nothing more, and the consumer is woken only when a pass
// yielded something. Frames the queue dropped are reported as
// an overflow right before the first packet accepted after them, so the pipeline places the gap
// where the audio was lost; drops after the last packet are reported by the final flush.
// What waits in the stream is bounded: while the pipeline is behind (its part commits wait on a
// slow spool), audio past the bound is dropped as the queue drops it, and reported the same way.
//
// One worker serves one track of one run once: start() at most once takes effect, and after a
// stop the worker is discarded. The stop operations return the pipeline's last events to their
// caller instead of the sink. Make it with make(); the session keeps the shared_ptr.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/BoundedAudioPacketQueue.h"
#include "capture/CaptureDrainTicker.h"
#include "capture/TrackCapturePipelining.h"
#include "core/async/AsyncStream.h"
#include "core/async/Task.h"
#include "core/async/WorkerPool.h"

namespace lw {

class AudioPacketDrainWorker : public std::enable_shared_from_this<AudioPacketDrainWorker> {
 public:
  using EventSink = std::function<asio::awaitable<void>(std::vector<CapturePipelineEvent>)>;
  using RecoveryBoundary = TrackCapturePipelining::RecoveryBoundary;

  static constexpr Duration kPollInterval = CaptureDrainTicker::kInterval;
  // 30 s of mono audio at 48 kHz (about 5.5 MiB of samples) waiting for the pipeline.
  static constexpr std::uint64_t kMaxBufferedFrames = 48'000 * 30;

  // The worker's passes run on the ticker's strand, which the run's workers share. At most
  // `maxBufferedFrames` frames wait for the pipeline at a time.
  static std::shared_ptr<AudioPacketDrainWorker> make(CaptureTrack track,
                                                      std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                      std::shared_ptr<TrackCapturePipelining> pipeline, EventSink emit,
                                                      std::shared_ptr<CaptureDrainTicker> ticker,
                                                      std::uint64_t maxBufferedFrames);
  AudioPacketDrainWorker(const AudioPacketDrainWorker&) = delete;
  AudioPacketDrainWorker& operator=(const AudioPacketDrainWorker&) = delete;
  ~AudioPacketDrainWorker();

  // Returns at once; on the strand installs the consumer and the drain pass, unless they exist
  // or the worker is stopping.
  void start();
  // Flushes the queue, waits for the consumer, then finishes the pipeline with the reason.
  asio::awaitable<std::vector<CapturePipelineEvent>> stop(std::optional<CaptureGapReason> reason);
  // Flushes the queue, waits for the consumer, then puts the pipeline into recovery.
  asio::awaitable<std::vector<CapturePipelineEvent>> stopForRecovery(RecoveryBoundary boundary);
  // The final flush on the strand, then the end of the consumer if one was started.
  asio::awaitable<void> stopConsumerAfterQueueFlush();

  const std::string& label() const { return label_; }

 private:
  struct PacketWork {
    CapturedAudioPacket packet;
  };
  struct OverflowWork {
    std::uint64_t droppedFrames = 0;
    AudioSampleFormat format;
  };
  using Work = std::variant<PacketWork, OverflowWork>;
  // Nothing is ever sent on it: the consumer holds the producing end, and its finishing when
  // the consumer ends is the signal a stop waits for.
  using ConsumerEnd = AsyncStream<bool>;
  // Frames yielded to the consumer and not yet ingested: the drain pass adds on the worker's
  // strand, the consumer subtracts on the pipeline's, and the two may run on different threads.
  struct Backlog {
    std::atomic<std::uint64_t> frames{0};
  };

  AudioPacketDrainWorker(CaptureTrack track, std::shared_ptr<BoundedAudioPacketQueue> queue,
                         std::shared_ptr<TrackCapturePipelining> pipeline, EventSink emit,
                         std::shared_ptr<CaptureDrainTicker> ticker, std::uint64_t maxBufferedFrames,
                         std::pair<AsyncStream<Work>, AsyncStreamContinuation<Work>> channel);

  // The ticker's strand: the worker's passes, its flush and its state live there.
  const ActorStrand& workerQueue() const { return ticker_->strand(); }
  void install();
  void drainPass();
  void reportDrops(std::uint64_t droppedFrames);
  // The queue's drops up to this total not yet accounted for, now accounted for.
  std::uint64_t takeQueueDrops(std::uint64_t droppedFrames);
  void reportBacklogDrops();

  static asio::awaitable<void> consume(AsyncStream<Work> stream, std::shared_ptr<TrackCapturePipelining> pipeline,
                                       EventSink emit, AsyncStreamContinuation<bool> consumerEnd,
                                       std::shared_ptr<Backlog> backlog);
  static asio::awaitable<std::optional<ConsumerEnd>> finalFlush(std::weak_ptr<AudioPacketDrainWorker> worker);

  std::string label_;
  std::shared_ptr<BoundedAudioPacketQueue> queue_;
  std::shared_ptr<TrackCapturePipelining> pipeline_;
  EventSink emit_;
  std::shared_ptr<CaptureDrainTicker> ticker_;
  // Until start() hands it to the consumer.
  std::optional<AsyncStream<Work>> stream_;
  AsyncStreamContinuation<Work> continuation_;
  // Touched on workerQueue() only.
  bool consumerStarted_ = false;
  std::optional<ConsumerEnd> consumerEnd_;
  std::optional<CaptureDrainTicker::PassID> pass_;
  std::uint64_t queuedDrops_ = 0;
  std::uint64_t maxBufferedFrames_;
  std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
  // Frames dropped because the backlog was full, not yet reported.
  std::uint64_t backlogDrops_ = 0;
  bool stopping_ = false;
};

}  // namespace lw
