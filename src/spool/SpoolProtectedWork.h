#pragma once

// The spool's side of the launch recovery, run on the spool's executor: the recovery pass, and
// what is made of its items — one background row per closed recording that still has transfer,
// finalization, retention or deletion work, and whether any local recording work is still
// protected. Suspends nowhere.

#include <optional>
#include <string>
#include <vector>

#include "spool/EncryptedSpool.h"
#include "state/BackgroundUploadWork.h"
#include "state/StateEnumerations.h"

namespace lw {

// In this order: leftovers of interrupted parts, the backup cleanups due at `now`, the
// short-recording rule, then the scan, whose items are returned; a recording whose leftover audio
// the pass dropped is partial, with the reason the leftovers had. The first failure is thrown.
std::vector<RecoveryItem> runSpoolRecoveryPass(EncryptedSpool& spool, WallDate now);

// At most one row per recording, ordered by recording id. A spool call that fails drops the item
// or blocks its row; it never ends the pass.
BackgroundUploadRows protectedWorkRows(EncryptedSpool& spool, const std::vector<RecoveryItem>& items);

// Protected while some item that is not a removed backup's receipt is unaccounted for by a
// retained or removed backup row.
ProtectedWorkState protectedWorkState(const std::vector<RecoveryItem>& items,
                                      const BackgroundUploadRows& rows);

}  // namespace lw
