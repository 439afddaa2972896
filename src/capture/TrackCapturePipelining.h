#pragma once

// What the drain worker needs of a track's capture pipeline. The pipeline is an actor: call
// every operation through callActor on strand(), or await it in place from a coroutine that
// already runs on strand(). No operation throws; failures come back as
// trackFailed events, and every answer lists its events in the order they happened.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/CaptureModel.h"
#include "capture/CaptureTiming.h"
#include "core/async/WorkerPool.h"

namespace lw {

class TrackCapturePipelining {
 public:
  // Where the old source of a recovering track stopped: the reason of the route change, and the
  // host time and frame count of the last packet the retired queue accepted.
  struct RecoveryBoundary {
    CaptureGapReason reason = CaptureGapReason::unknown;
    std::optional<std::uint64_t> previousHostTime;
    std::optional<std::uint32_t> previousFrameCount;
    CaptureTiming::Timebase timebase;
    bool operator==(const RecoveryBoundary&) const = default;
  };

  virtual ~TrackCapturePipelining() = default;

  virtual const ActorStrand& strand() const = 0;
  virtual asio::awaitable<std::vector<CapturePipelineEvent>> ingest(CapturedAudioPacket packet) = 0;
  // Frames the packet queue dropped, with the queue's format at the time of the report.
  virtual asio::awaitable<std::vector<CapturePipelineEvent>> recordOverflow(std::uint64_t droppedFrames,
                                                                           AudioSampleFormat format) = 0;
  // No reason at the normal end of a run; the shut-down reason when one track is ended.
  virtual asio::awaitable<std::vector<CapturePipelineEvent>> finish(std::optional<CaptureGapReason> reason) = 0;
  virtual asio::awaitable<std::vector<CapturePipelineEvent>> beginRecovery(RecoveryBoundary boundary) = 0;
};

}  // namespace lw
