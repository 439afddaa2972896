#pragma once

// Per-track health of one capture run. An actor: every operation runs on its strand, so
// "has every track failed now?" and the update that makes it so happen as one step, and
// bothTracksFailed is reported exactly once per run. Call through callActor.

#include <asio/awaitable.hpp>

#include <map>
#include <vector>

#include "capture/CaptureModel.h"
#include "core/async/WorkerPool.h"

namespace lw {

class CaptureHealthMonitor {
 public:
  using Health = std::map<CaptureTrack, CaptureTrackHealth>;

  explicit CaptureHealthMonitor(ActorStrand strand);
  const ActorStrand& strand() const { return strand_; }

  asio::awaitable<Health> health();
  asio::awaitable<void> markHealthy(CaptureTrack track);
  // A failed track stays failed: nothing changes and nothing is reported.
  asio::awaitable<std::vector<CaptureHealthEvent>> recordDegradation(CaptureTrack track, CaptureGapReason reason);
  asio::awaitable<std::vector<CaptureHealthEvent>> recordFailure(CaptureTrack track, CaptureGapReason reason);
  asio::awaitable<void> markStopped(CaptureTrack track);

 private:
  bool isFailed(CaptureTrack track) const;

  ActorStrand strand_;
  Health health_;
};

}  // namespace lw
