#pragma once

// The one table of preconditions for user actions: the user-intent transition consults it, the
// projections offer only available actions, and the views enable their controls by it.

#include <optional>

#include "core/Time.h"
#include "state/AppState.h"
#include "state/UserIntent.h"

namespace lw {

// Whether the intent may be acted upon in the state. `now` is the continuous clock's current
// instant, for the two stop-prompt answers that need fresh inactivity.
bool isIntentAvailable(const UserIntent& intent, const AppState& state, ContinuousInstant now);

// The retry a background row offers the user: its finalization or its upload, only while
// paired and while the row is not waiting for its deletion to be confirmed.
std::optional<UserIntent> backgroundIntent(const BackgroundUploadWork& row, const AppState& state);

}  // namespace lw
