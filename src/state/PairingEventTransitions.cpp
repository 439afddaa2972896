// The outcome of a pairing through web sign-in.

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

// Lives for one event and refers to the caller's state and context, so neither may go away during
// the visit. Handlers never change s: an accepted event edits a copy, a refused one returns
// rejected(s).
struct PairingRules {
  const AppState& s;
  const TransitionContext& context;

  // Both conditions are needed: an answer for an earlier operation, or one arriving after pairing
  // has ended, must not disturb the current connection.
  bool answersPairing(const Uuid& operation) const {
    return holds(s.pairingOperation, operation) && s.connection == ConnectionState::pairing;
  }

  // Paired: onboarding may settle, and uploads and the ad-hoc runtime resume.
  TransitionResult paired(AppState copy) const {
    // Leaves pairingOperation alone, so a caller that ends a specific operation clears it
    // beforehand.
    copy.connection = ConnectionState::paired;
    copy.session = session::Idle{};
    copy.onboardingConnectionResolved = true;
    settleOnboardingAfterBootstrap(copy);
    return resumeUploadsAndPrepareAdHocRuntime(copy, context);
  }

  // Common end of an identified pairing. It checks nothing itself, so callers must run
  // answersPairing first; the one effect calls off whichever half is still pending, deadline or
  // sign-in.
  TransitionResult failed(ActionRequiredReason reason, AppEffect effect) const {
    AppState copy = s;
    copy.pairingOperation.reset();
    copy.connection = ConnectionState::unpaired;
    copy.session = session::ActionRequired{reason};
    return TransitionResult::accepted(std::move(copy), {std::move(effect)});
  }

  TransitionResult operator()(const event::PairingSucceededFor& e) const {
    if (!answersPairing(e.operation)) return rejected(s);
    AppState copy = s;
    copy.pairingOperation.reset();
    // The notification is built from s, the state before pairing took hold. Both effects go ahead
    // of those that paired() produces.
    return withEffectsFirst({effect::CancelPairingDeadline{e.operation},
                             recordingNotification(RecordingNotificationKind::pairingSucceeded, s)},
                            paired(std::move(copy)));
  }
  TransitionResult operator()(const event::PairingFailedFor& e) const {
    if (!answersPairing(e.operation)) return rejected(s);
    return failed(e.reason, effect::CancelPairingDeadline{e.operation});
  }
  TransitionResult operator()(const event::PairingDeadlineElapsed& e) const {
    if (!answersPairing(e.operation)) return rejected(s);
    // The deadline itself has fired; it is the sign-in that must be called off.
    return failed(ActionRequiredReason::pairingFailed, effect::CancelPairingFor{e.operation});
  }
  TransitionResult operator()(const event::PairingRetryRequiredFor& e) const {
    if (!answersPairing(e.operation)) return rejected(s);
    return failed(ActionRequiredReason::pairingRetryRequired,
                  effect::CancelPairingDeadline{e.operation});
  }
  TransitionResult operator()(const event::PairingCredentialPersistenceRetryRequiredFor& e) const {
    if (!answersPairing(e.operation)) return rejected(s);
    return failed(ActionRequiredReason::pairingCredentialPersistenceUnavailable,
                  effect::CancelPairingDeadline{e.operation});
  }

  // Without an operation to compare, the connection state alone decides. No deadline is cancelled
  // here; if one fires later, the connection is no longer pairing and answersPairing refuses it.
  TransitionResult operator()(const event::PairingSucceeded&) const {
    if (s.connection != ConnectionState::pairing) return rejected(s);
    return paired(s);
  }
  TransitionResult operator()(const event::PairingFailed&) const {
    if (s.connection != ConnectionState::pairing) return rejected(s);
    AppState copy = s;
    copy.connection = ConnectionState::unpaired;
    copy.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::PairingCallbackUnusable&) const {
    // Only while nothing else is going on: no pairing, connection or disconnect, no session and
    // no protected work.
    const bool connectable = s.connection == ConnectionState::unpaired ||
                             s.connection == ConnectionState::revoked ||
                             s.connection == ConnectionState::authRequired;
    // For example, a revoked connection with an idle session and no protected work becomes
    // unpaired and asks for action. A second such event is then rejected, because the session is
    // no longer Idle.
    if (!connectable || !std::holds_alternative<session::Idle>(s.session) ||
        s.protectedWork != ProtectedWorkState::none) {
      return rejected(s);
    }
    AppState copy = s;
    copy.connection = ConnectionState::unpaired;
    copy.session = session::ActionRequired{ActionRequiredReason::pairingCallbackUnusable};
    return TransitionResult::accepted(std::move(copy));
  }
};

}  // namespace

// The rules object is a temporary that lasts until visitFamily returns, which keeps its references
// valid throughout the call.
TransitionResult transitionOnPairingEvent(const AppState& state, const ServiceEvent& event,
                                          const TransitionContext& context) {
  return visitFamily(PairingEvents{}, state, event, PairingRules{state, context});
}

}  // namespace lw::service_event
