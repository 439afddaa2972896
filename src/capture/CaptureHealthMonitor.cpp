/*
 * Keeps the current health of each track and answers a reported degradation or failure with the
 * events it caused, which the caller has to pass on. Degradation, failure and stop leave a track
 * that has already failed as it is.
 */
#include "capture/CaptureHealthMonitor.h"

#include <algorithm>

namespace lw {

CaptureHealthMonitor::CaptureHealthMonitor(ActorStrand strand) : strand_(std::move(strand)) {
  // Each track needs its entry from the start: isFailed uses at(), which throws for a missing key,
  // and the all-failed check sees only tracks in the map.
  for (CaptureTrack track : kAllCaptureTracks) health_[track] = track_health::Starting{};
}

bool CaptureHealthMonitor::isFailed(CaptureTrack track) const {
  return std::holds_alternative<track_health::Failed>(health_.at(track));
}

asio::awaitable<CaptureHealthMonitor::Health> CaptureHealthMonitor::health() { co_return health_; }

asio::awaitable<void> CaptureHealthMonitor::markHealthy(CaptureTrack track) {
  health_[track] = track_health::Healthy{};
  co_return;
}

asio::awaitable<std::vector<CaptureHealthEvent>> CaptureHealthMonitor::recordDegradation(CaptureTrack track,
                                                                                        CaptureGapReason reason) {
  std::vector<CaptureHealthEvent> events;
  if (isFailed(track)) co_return events;
  health_[track] = track_health::Degraded{reason};
  events.emplace_back(health_event::TrackDegraded{track, reason});
  co_return events;
}

asio::awaitable<std::vector<CaptureHealthEvent>> CaptureHealthMonitor::recordFailure(CaptureTrack track,
                                                                                    CaptureGapReason reason) {
  std::vector<CaptureHealthEvent> events;
  // A repeated failure keeps the first reason and returns no events, so BothTracksFailed is not
  // raised again by it.
  if (isFailed(track)) co_return events;
  health_[track] = track_health::Failed{reason};
  events.emplace_back(health_event::TrackFailed{track, reason});
  // Checked after the update above, so the last track to fail yields TrackFailed followed by
  // BothTracksFailed.
  bool allFailed = std::all_of(health_.begin(), health_.end(),
                               [](const auto& entry) { return std::holds_alternative<track_health::Failed>(entry.second); });
  if (allFailed) events.emplace_back(health_event::BothTracksFailed{});
  co_return events;
}

asio::awaitable<void> CaptureHealthMonitor::markStopped(CaptureTrack track) {
  if (!isFailed(track)) health_[track] = track_health::Stopped{};
  co_return;
}

}  // namespace lw
