#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "state/AppEffect.h"
#include "state/AppState.h"

namespace lw {

enum class TransitionRejection {
  invalidTransition,             // the input is not allowed in this state
  recordingPrerequisitesNotMet,  // a recording may not start: its preconditions do not hold
  updateInstallationBlocked,     // an update may not be installed now
};

// What a transition returns: the state after the input, the effects to start in order, and why
// the input was refused, if it was.
struct TransitionResult {
  AppState state;
  std::vector<AppEffect> effects;
  std::optional<TransitionRejection> rejection;

  static TransitionResult accepted(AppState state, std::vector<AppEffect> effects = {}) {
    return TransitionResult{std::move(state), std::move(effects), std::nullopt};
  }
  // Never carries effects.
  static TransitionResult rejected(AppState state, TransitionRejection rejection) {
    return TransitionResult{std::move(state), {}, rejection};
  }

  bool operator==(const TransitionResult&) const = default;
};

}  // namespace lw
