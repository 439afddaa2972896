#include "state/AppCoordinator.h"
#include "state/Transitions.h"

namespace lw {

// In a file of its own, so that only code which runs the real transitions links them.
AppTransitionFunctions pureAppTransitions() {
  return AppTransitionFunctions{&transitionOnUserIntent, &transitionOnServiceEvent};
}

}  // namespace lw
