#pragma once

#include <functional>

#include "core/Time.h"
#include "core/Uuid.h"

namespace lw {

// What a transition may not compute itself, so that it stays pure: fresh operation ids and the
// readings of the two clocks. The coordinator fills it for each input; tests give fixed instants
// and a predictable id source.
struct TransitionContext {
  ContinuousInstant now{};
  WallDate wallNow{};
  std::function<Uuid()> newUuid;
};

}  // namespace lw
