#pragma once

// When the next heartbeat of a capture claim is due. The lease is measured between two instants
// of the same answer, both on the deployment's clock, and applied to the local instant the
// heartbeat was first attempted: the offset between the two clocks never enters the schedule.

#include "association/CaptureClaimRecords.h"
#include "core/Time.h"

namespace lw {

struct CaptureClaimLeaseSchedule {
  // Leases outside these bounds, in seconds, are refused.
  static constexpr double kShortestLease = 2.0;
  static constexpr double kLongestLease = 900.0;

  WallDate nextAttemptAt;

  bool operator==(const CaptureClaimLeaseSchedule&) const = default;

  // Due at the lease less a fifth of it, the margin held between 1 s and 30 s. Throws
  // AssociatedCaptureClaimError::malformedResponse for unreadable instants or a lease out of
  // bounds.
  static CaptureClaimLeaseSchedule of(const CaptureClaimHeartbeat& heartbeat, WallDate attemptStartedAt);
};

}  // namespace lw
