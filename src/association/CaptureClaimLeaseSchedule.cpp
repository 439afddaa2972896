/*
 * Turns one heartbeat answer into the local instant of the next heartbeat. Both timestamps are
 * parsed again from the record's text, and an unreadable one or a lease outside the bounds throws
 * before any arithmetic on the margin.
 */
#include "association/CaptureClaimLeaseSchedule.h"

#include <chrono>
#include <cmath>

#include "association/AssociatedCaptureClaimError.h"
#include "records/RecordingValidators.h"

namespace lw {

CaptureClaimLeaseSchedule CaptureClaimLeaseSchedule::of(const CaptureClaimHeartbeat& heartbeat,
                                                        WallDate attemptStartedAt) {
  const std::optional<WallDate> observed = records::parseRFC3339UTCTimestamp(heartbeat.serverObservedAt);
  if (!observed) throw AssociatedCaptureClaimError::malformedResponse();
  const std::optional<WallDate> expires = records::parseRFC3339UTCTimestamp(heartbeat.leaseExpiresAt);
  if (!expires) throw AssociatedCaptureClaimError::malformedResponse();
  const double lease = std::chrono::duration<double>(*expires - *observed).count();
  // Written so that a value that is not a number fails too.
  if (!(lease >= kShortestLease && lease <= kLongestLease)) throw AssociatedCaptureClaimError::malformedResponse();
  // A 3 s lease gives 0.6 s, raised to 1, so the wait is 2 s; 60 s gives 12 and 48; 900 s gives
  // 180, cut to 30, so 870.
  double margin = 0.2 * lease;
  if (margin < 1.0) {
    margin = 1.0;
  } else if (margin >= 30.0) {
    margin = 30.0;
  }
  const auto wait = std::chrono::round<Duration>(std::chrono::duration<double>(lease - margin));
  return CaptureClaimLeaseSchedule{attemptStartedAt + wait};
}

}  // namespace lw
