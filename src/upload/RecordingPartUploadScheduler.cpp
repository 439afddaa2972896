#include "upload/RecordingPartUploadScheduler.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/async/ActorCall.h"
#include "core/async/AnyCompletion.h"

namespace lw {
namespace {

ScheduledRecordingPartOutcome endedAs(const ScheduledRecordingPart& part, RecordingTerminalReason reason) {
  return {part.metadata, RecordingTerminal{reason}};
}

// One running upload: its own strand, so that a cancellation reaches it from the scheduler's
// strand without racing the thread it runs on.
struct RunningUpload {
  ActorStrand strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
};

// The batch in hand. Touched on the scheduler's strand only.
struct Batch {
  std::vector<ScheduledRecordingPartOutcome> finished;  // not yet taken by the batch's loop
  std::vector<std::shared_ptr<RunningUpload>> running;
  AnyCompletion<> waiter;
  asio::cancellation_slot waiterSlot;
  bool cancelled = false;
};

void wakeWaiter(Batch& batch) {
  if (!batch.waiter) return;
  if (batch.waiterSlot.is_connected()) batch.waiterSlot.clear();
  batch.waiter.complete();
}

asio::awaitable<ScheduledRecordingPartOutcome> uploadOne(std::shared_ptr<RecordingUploadCoordinator> coordinator,
                                                         ScheduledRecordingPart part) {
  RecordingPartMetadata metadata = part.metadata;
  RecordingOperationOutcome<RecordingPartAcknowledgement> outcome = co_await coordinator->uploadPart(std::move(part));
  ScheduledRecordingPartOutcome result{std::move(metadata), std::move(outcome)};
  co_return result;
}

// Stops every running upload; runs on the scheduler's strand, where the cancellation of the
// batch's wait arrives.
struct CancelBatch {
  void operator()(asio::cancellation_type_t) const {
    if (batch->cancelled) return;
    batch->cancelled = true;
    for (const std::shared_ptr<RunningUpload>& upload : batch->running) {
      asio::dispatch(upload->strand, [upload] { upload->signal->emit(asio::cancellation_type::terminal); });
    }
  }
  std::shared_ptr<Batch> batch;
};

// Completes when a finished result is waiting or nothing runs any more.
struct InitiateWait {
  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    batch->waiter = AnyCompletion<>(std::move(handler));
    if (!batch->finished.empty() || batch->running.empty()) {
      batch->waiter.complete();
      return;
    }
    if (slot.is_connected()) {
      batch->waiterSlot = slot;
      slot.template emplace<CancelBatch>(CancelBatch{batch});
    }
  }
  std::shared_ptr<Batch> batch;
};

asio::awaitable<void> nextFinished(std::shared_ptr<Batch> batch) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(InitiateWait{std::move(batch)},
                                                                      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::vector<ScheduledRecordingPartOutcome>> RecordingPartUploadScheduler::upload(
    std::vector<ScheduledRecordingPart> parts, std::int64_t serverMaximumConcurrentUploads) {
  std::vector<ScheduledRecordingPartOutcome> results;
  if (serverMaximumConcurrentUploads < 1 || parts.empty()) {
    for (const ScheduledRecordingPart& part : parts)
      results.push_back(endedAs(part, RecordingTerminalReason::invalidRequest));
    co_return results;
  }
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    for (const ScheduledRecordingPart& part : parts)
      results.push_back(endedAs(part, RecordingTerminalReason::cancelled));
    co_return results;
  }
  std::shared_ptr<RecordingPartUploadScheduler> self = shared_from_this();
  const std::int64_t limit = std::min(serverMaximumConcurrentUploads, kMaximumConcurrentUploads);
  co_return co_await callActor(strand_, self->uploadOnStrand(std::move(parts), limit));
}

asio::awaitable<std::vector<ScheduledRecordingPartOutcome>> RecordingPartUploadScheduler::uploadOnStrand(
    std::vector<ScheduledRecordingPart> parts, std::int64_t limit) {
  // A cancelled batch still waits for every upload it started, so its waits must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto batch = std::make_shared<Batch>();
  std::vector<ScheduledRecordingPartOutcome> results;
  std::size_t cursor = 0;

  auto startNext = [&] {
    ScheduledRecordingPart& part = parts[cursor++];
    if (batch->cancelled) {
      batch->finished.push_back(endedAs(part, RecordingTerminalReason::cancelled));
      return;
    }
    auto running = std::make_shared<RunningUpload>(RunningUpload{makeStrand(strand_.get_inner_executor())});
    batch->running.push_back(running);
    RecordingPartMetadata metadata = part.metadata;
    auto done = [batch, running, strand = strand_, metadata](std::exception_ptr,
                                                             std::optional<ScheduledRecordingPartOutcome> result) {
      asio::dispatch(strand, [batch, running, metadata, result = std::move(result)]() mutable {
        std::erase(batch->running, running);
        // The coordinator never throws; a child that ended without a result was cancelled.
        batch->finished.push_back(
            result ? std::move(*result)
                   : ScheduledRecordingPartOutcome{metadata, RecordingTerminal{RecordingTerminalReason::cancelled}});
        wakeWaiter(*batch);
      });
    };
    asio::co_spawn(running->strand, detail::intoOptional(uploadOne(coordinator_, std::move(part))),
                   asio::bind_cancellation_slot(running->signal->slot(), std::move(done)));
  };

  for (std::int64_t started = 0; started < limit && cursor < parts.size(); ++started) startNext();
  while (results.size() < parts.size()) {
    co_await nextFinished(batch);
    while (!batch->finished.empty()) {
      results.push_back(std::move(batch->finished.front()));
      batch->finished.erase(batch->finished.begin());
      if (cursor < parts.size()) startNext();
    }
  }
  co_return results;
}

}  // namespace lw
