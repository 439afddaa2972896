#pragma once

// Uploads a batch of prepared parts of one recording through the coordinator, several at once
// but never more than the deployment allows and never more than three, and returns one result
// per part in the order the uploads finished. It decides nothing about the results: the
// recording lifecycle prepares the batch and folds the results into the spool's files.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/async/WorkerPool.h"
#include "upload/RecordingOperationOutcome.h"
#include "upload/RecordingUploadCoordinator.h"

namespace lw {

struct ScheduledRecordingPartOutcome {
  // What ties the result to its part.
  RecordingPartMetadata metadata;
  RecordingOperationOutcome<RecordingPartAcknowledgement> outcome;

  bool operator==(const ScheduledRecordingPartOutcome&) const = default;
};

// An actor on its own strand: the batch's bookkeeping runs there; each upload runs as a task of
// its own beside it, so that up to three requests are in flight on the one coordinator.
class RecordingPartUploadScheduler : public std::enable_shared_from_this<RecordingPartUploadScheduler> {
 public:
  static constexpr std::int64_t kMaximumConcurrentUploads = 3;

  RecordingPartUploadScheduler(ActorStrand strand, std::shared_ptr<RecordingUploadCoordinator> coordinator)
      : strand_(std::move(strand)), coordinator_(std::move(coordinator)) {}
  RecordingPartUploadScheduler(const RecordingPartUploadScheduler&) = delete;
  RecordingPartUploadScheduler& operator=(const RecordingPartUploadScheduler&) = delete;

  // Parts start in input order, at most min(limit, 3) at a time, a new one as soon as one ends.
  // A limit below 1 uploads nothing and gives invalidRequest for every part. Cancelling the
  // caller cancels every upload; each part still gets its result. Never throws.
  asio::awaitable<std::vector<ScheduledRecordingPartOutcome>> upload(std::vector<ScheduledRecordingPart> parts,
                                                                     std::int64_t serverMaximumConcurrentUploads);

  const ActorStrand& strand() const { return strand_; }
  const std::shared_ptr<RecordingUploadCoordinator>& coordinator() const { return coordinator_; }

 private:
  asio::awaitable<std::vector<ScheduledRecordingPartOutcome>> uploadOnStrand(std::vector<ScheduledRecordingPart> parts,
                                                                             std::int64_t limit);

  ActorStrand strand_;
  std::shared_ptr<RecordingUploadCoordinator> coordinator_;
};

}  // namespace lw
