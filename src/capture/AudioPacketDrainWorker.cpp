#include "capture/AudioPacketDrainWorker.h"

#include <asio/post.hpp>

#include <utility>

#include "core/Check.h"
#include "core/async/ActorCall.h"

namespace lw {

std::shared_ptr<AudioPacketDrainWorker> AudioPacketDrainWorker::make(CaptureTrack track,
                                                                     std::shared_ptr<BoundedAudioPacketQueue> queue,
                                                                     std::shared_ptr<TrackCapturePipelining> pipeline,
                                                                     EventSink emit,
                                                                     std::shared_ptr<CaptureDrainTicker> ticker,
                                                                     std::uint64_t maxBufferedFrames) {
  return std::shared_ptr<AudioPacketDrainWorker>(new AudioPacketDrainWorker(track, std::move(queue), std::move(pipeline),
                                                                            std::move(emit), std::move(ticker),
                                                                            maxBufferedFrames, AsyncStream<Work>::make()));
}

AudioPacketDrainWorker::AudioPacketDrainWorker(CaptureTrack track, std::shared_ptr<BoundedAudioPacketQueue> queue,
                                               std::shared_ptr<TrackCapturePipelining> pipeline, EventSink emit,
                                               std::shared_ptr<CaptureDrainTicker> ticker,
                                               std::uint64_t maxBufferedFrames,
                                               std::pair<AsyncStream<Work>, AsyncStreamContinuation<Work>> channel)
    : label_("com.lumenwarden.companion.capture-drain." + std::string(toString(track))),
      queue_(std::move(queue)),
      pipeline_(std::move(pipeline)),
      emit_(std::move(emit)),
      ticker_(std::move(ticker)),
      stream_(std::move(channel.first)),
      continuation_(std::move(channel.second)),
      maxBufferedFrames_(maxBufferedFrames) {}

AudioPacketDrainWorker::~AudioPacketDrainWorker() {
  // A worker dropped without a stop leaves the ticker too (its pass would find it gone anyway).
  if (pass_) {
    asio::post(workerQueue(), [ticker = ticker_, id = *pass_] { ticker->remove(id); });
  }
}

void AudioPacketDrainWorker::start() {
  asio::post(workerQueue(), [worker = weak_from_this()] {
    if (auto self = worker.lock()) self->install();
  });
}

void AudioPacketDrainWorker::install() {
  LW_DCHECK(workerQueue().running_in_this_thread(), "the drain worker's state lives on its strand");
  if (consumerStarted_ || stopping_) return;
  consumerStarted_ = true;
  auto [end, endContinuation] = ConsumerEnd::make();
  consumerEnd_.emplace(std::move(end));
  // On the pipeline's strand, so that handing a packet on is no hop of its own.
  spawnTask(pipeline_->strand(), consume(std::move(*stream_), pipeline_, emit_, std::move(endContinuation), backlog_));
  stream_.reset();
  pass_ = ticker_->add([worker = weak_from_this()] {
    const std::shared_ptr<AudioPacketDrainWorker> self = worker.lock();
    // A tick already under way when the final flush ran must not dequeue behind its back.
    if (self && !self->stopping_) self->drainPass();
  });
}

std::uint64_t AudioPacketDrainWorker::takeQueueDrops(std::uint64_t droppedFrames) {
  if (droppedFrames <= queuedDrops_) return 0;
  return droppedFrames - std::exchange(queuedDrops_, droppedFrames);
}

void AudioPacketDrainWorker::reportDrops(std::uint64_t droppedFrames) {
  const std::uint64_t dropped = takeQueueDrops(droppedFrames);
  if (dropped > 0) continuation_.yield(OverflowWork{dropped, queue_->format()});
}

void AudioPacketDrainWorker::reportBacklogDrops() {
  if (backlogDrops_ > 0) continuation_.yield(OverflowWork{std::exchange(backlogDrops_, 0), queue_->format()});
}

void AudioPacketDrainWorker::drainPass() {
  LW_DCHECK(workerQueue().running_in_this_thread(), "the queue's one consumer is the worker's strand");
  while (std::optional<CapturedAudioPacket> packet = queue_->dequeue()) {
    const auto frames = static_cast<std::uint64_t>(packet->frameCount);
    if (backlog_->frames + frames > maxBufferedFrames_) {
      // The pipeline is behind: this packet and the queue's drops before it become one gap.
      backlogDrops_ += takeQueueDrops(packet->droppedFramesBefore) + frames;
      continue;
    }
    reportBacklogDrops();
    reportDrops(packet->droppedFramesBefore);
    backlog_->frames += frames;
    continuation_.yield(PacketWork{std::move(*packet)});
  }
}

asio::awaitable<void> AudioPacketDrainWorker::consume(AsyncStream<Work> stream,
                                                      std::shared_ptr<TrackCapturePipelining> pipeline,
                                                      EventSink emit, AsyncStreamContinuation<bool> consumerEnd,
                                                      std::shared_ptr<Backlog> backlog) {
  LW_DCHECK(pipeline->strand().running_in_this_thread(), "the consumer runs on the pipeline's strand");
  // Already on the pipeline's strand: its operations are awaited in place, without a call's hop.
  while (std::optional<Work> work = co_await stream.next()) {
    std::vector<CapturePipelineEvent> events;
    if (auto* packet = std::get_if<PacketWork>(&*work)) {
      const auto frames = static_cast<std::uint64_t>(packet->packet.frameCount);
      events = co_await pipeline->ingest(std::move(packet->packet));
      backlog->frames -= frames;
    } else {
      const auto& overflow = std::get<OverflowWork>(*work);
      events = co_await pipeline->recordOverflow(overflow.droppedFrames, overflow.format);
    }
    if (!events.empty()) co_await emit(std::move(events));
  }
  consumerEnd.finish();
}

asio::awaitable<std::optional<AudioPacketDrainWorker::ConsumerEnd>> AudioPacketDrainWorker::finalFlush(
    std::weak_ptr<AudioPacketDrainWorker> worker) {
  auto self = worker.lock();
  if (!self) co_return std::nullopt;
  self->stopping_ = true;
  if (const std::optional<CaptureDrainTicker::PassID> pass = std::exchange(self->pass_, std::nullopt)) {
    self->ticker_->remove(*pass);
  }
  self->drainPass();
  self->reportBacklogDrops();
  self->reportDrops(static_cast<std::uint64_t>(self->queue_->snapshot().droppedFrames));
  self->continuation_.finish();
  co_return std::exchange(self->consumerEnd_, std::nullopt);
}

asio::awaitable<void> AudioPacketDrainWorker::stopConsumerAfterQueueFlush() {
  std::optional<ConsumerEnd> consumerEnd = co_await callActor(workerQueue(), finalFlush(weak_from_this()));
  // Ends with nothing once the consumer has handled everything the flush yielded.
  if (consumerEnd) co_await consumerEnd->next();
}

asio::awaitable<std::vector<CapturePipelineEvent>> AudioPacketDrainWorker::stop(std::optional<CaptureGapReason> reason) {
  auto self = shared_from_this();
  co_await stopConsumerAfterQueueFlush();
  co_return co_await callActor(pipeline_->strand(), pipeline_->finish(reason));
}

asio::awaitable<std::vector<CapturePipelineEvent>> AudioPacketDrainWorker::stopForRecovery(RecoveryBoundary boundary) {
  auto self = shared_from_this();
  co_await stopConsumerAfterQueueFlush();
  co_return co_await callActor(pipeline_->strand(), pipeline_->beginRecovery(boundary));
}

}  // namespace lw
