#include "state/Transitions.h"

#include "state/IntentAvailability.h"
#include "state/SharedTransitionSteps.h"
#include "state/UserIntentRules.h"

namespace lw {

namespace intent_rules {

bool IntentInput::available() const { return isIntentAvailable(intent, state, context.now); }

}  // namespace intent_rules

TransitionResult transitionOnUserIntent(const AppState& state, const UserIntent& intent,
                                        const TransitionContext& context) {
  const intent_rules::IntentInput input{state, intent, context};
  // Each case's rule is compiled in its family's file; here only the calls are.
  return withdrawStaleQuestions(intent.visit(
      [&input](const auto& payload) { return intent_rules::apply(input, payload); }));
}

}  // namespace lw
