#pragma once

// The two pure transition functions. Each is total: an input that is not allowed in the given
// state yields that state, no effects and a rejection. Fresh ids and clock readings come only
// from the context.

#include "state/AppState.h"
#include "state/ServiceEvent.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"
#include "state/UserIntent.h"

namespace lw {

TransitionResult transitionOnUserIntent(const AppState& state, const UserIntent& intent,
                                        const TransitionContext& context);

TransitionResult transitionOnServiceEvent(const AppState& state, const ServiceEvent& event,
                                          const TransitionContext& context);

}  // namespace lw
