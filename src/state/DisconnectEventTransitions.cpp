// The end of the connection: the answers to a server or local disconnect, and the loss of the
// device session (revoked, or a new sign-in required).

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

struct DisconnectRules {
  const AppState& s;
  const TransitionContext& context;

  bool answersAttempt(const Uuid& attempt) const {
    return holds(s.disconnectOperation, attempt) && s.connection == ConnectionState::disconnecting;
  }

  // The connection ended: the runtime that the disconnect invalidated is prepared afresh.
  TransitionResult ended(ConnectionState connection, bool keepsSession = true) const {
    AppState copy = s;
    copy.disconnectOperation.reset();
    copy.pendingDisconnectOperation.reset();
    // A local-disconnect question asked before a retry succeeded has nothing left to disconnect,
    // and its answers need the connection it no longer has.
    copy.localDisconnectConfirmationRequired = false;
    copy.connection = connection;
    if (!keepsSession) copy.session = session::Idle{};
    return reprepareAdHocRuntime(copy, context);
  }

  // Still paired: the user must act; uploads and the runtime resume.
  TransitionResult stillPaired(ActionRequiredReason reason, bool keepsPendingRequest) const {
    AppState copy = s;
    copy.disconnectOperation.reset();
    if (!keepsPendingRequest) copy.pendingDisconnectOperation.reset();
    copy.connection = ConnectionState::paired;
    copy.session = session::ActionRequired{reason};
    return resumeUploadsAndPrepareAdHocRuntime(copy, context);
  }

  TransitionResult operator()(const event::DisconnectSucceededFor& e) const {
    if (!answersAttempt(e.operation)) return rejected(s);
    return ended(ConnectionState::unpaired);
  }
  TransitionResult operator()(const event::DisconnectFailedFor& e) const {
    if (!answersAttempt(e.operation)) return rejected(s);
    // An unknown outcome: the server may have acted, so the request is kept and the offered
    // retry repeats it with a new attempt.
    return stillPaired(e.unknown ? ActionRequiredReason::disconnectRetryRequired
                                 : ActionRequiredReason::disconnectFailed,
                       e.unknown);
  }
  TransitionResult operator()(const event::DisconnectRevokedFor& e) const {
    if (!answersAttempt(e.operation)) return rejected(s);
    return ended(ConnectionState::revoked);
  }
  TransitionResult operator()(const event::DisconnectRetryRequiredFor& e) const {
    if (!answersAttempt(e.operation) || !s.pendingDisconnectOperation) return rejected(s);
    // The retry reuses the request's identity with a new attempt.
    return stillPaired(ActionRequiredReason::disconnectRetryRequired, true);
  }
  TransitionResult operator()(const event::LocalDisconnectSucceededFor& e) const {
    if (!answersAttempt(e.operation)) return rejected(s);
    return ended(ConnectionState::unpaired, false);
  }
  TransitionResult operator()(const event::LocalDisconnectFailedFor& e) const {
    if (!answersAttempt(e.operation)) return rejected(s);
    return stillPaired(ActionRequiredReason::localDisconnectFailed, true);
  }

  TransitionResult operator()(const event::DisconnectSucceeded&) const {
    if (s.connection != ConnectionState::disconnecting) return rejected(s);
    return ended(ConnectionState::unpaired);
  }
  TransitionResult operator()(const event::DisconnectFailed&) const {
    if (s.connection != ConnectionState::disconnecting) return rejected(s);
    return stillPaired(ActionRequiredReason::disconnectFailed, false);
  }
  TransitionResult operator()(const event::DisconnectUnknown&) const {
    if (s.connection != ConnectionState::disconnecting) return rejected(s);
    return stillPaired(ActionRequiredReason::disconnectUnknown, false);
  }

  TransitionResult operator()(const event::ConnectionRevoked&) const {
    return connectionLost(ConnectionState::revoked);
  }
  TransitionResult operator()(const event::AuthenticationRequired&) const {
    return connectionLost(ConnectionState::authRequired);
  }

  // The device session is gone or must be renewed. Never rejected.
  TransitionResult connectionLost(ConnectionState lost) const {
    AppState copy = s;
    // A sign-in under way goes on: it makes a new device session, and its own answer (or its
    // deadline) settles the connection.
    if (s.connection != ConnectionState::pairing) copy.connection = lost;
    // Nothing is left to disconnect: a disconnect under way, a request kept for a retry and a
    // local-disconnect question are over. Left in place they would block pairing and saving an
    // address, and their answers could no longer be taken.
    const bool disconnecting = s.connection == ConnectionState::disconnecting;
    copy.disconnectOperation.reset();
    copy.pendingDisconnectOperation.reset();
    copy.localDisconnectConfirmationRequired = false;
    // Likewise the session that asks to retry that disconnect: its retries need the connection.
    if (isActionRequired(s.session, ActionRequiredReason::disconnectRetryRequired) ||
        isActionRequired(s.session, ActionRequiredReason::localDisconnectFailed)) {
      copy.session = session::Idle{};
    }
    // A meeting candidate waits for a claim that needs the connection; nothing is claimed yet.
    if (std::holds_alternative<session::Candidate>(s.session) ||
        std::holds_alternative<session::Confirming>(s.session)) {
      copy.session = session::Idle{};
    }

    if (std::holds_alternative<associated::Idle>(s.associatedCapture)) {
      // A running ad-hoc recording goes on. A disconnect had invalidated the runtime, which its
      // own answer would have prepared again.
      if (disconnecting) return reprepareAdHocRuntime(copy, context);
      return TransitionResult::accepted(std::move(copy));
    }

    const std::optional<Uuid> preparation = adHocPreparationOperation(s);
    copy = abandonAdHocSession(std::move(copy));
    std::vector<AppEffect> effects =
        adHocCancellationEffects(preparation).value_or(std::vector<AppEffect>{});
    std::vector<AppEffect> reset = resetMicrophoneActivityTracking(copy);
    effects.insert(effects.end(), reset.begin(), reset.end());
    TransitionResult stopped = stopAssociatedCaptureAfterLoss(copy);
    copy = std::move(stopped.state);
    effects.insert(effects.end(), stopped.effects.begin(), stopped.effects.end());
    if (const auto* recording = std::get_if<session::Recording>(&copy.session)) {
      copy.session = session::Stopping{recording->candidate};
      std::vector<AppEffect> stop = associatedCaptureStopEffects(s);
      effects.insert(effects.end(), stop.begin(), stop.end());
    }
    return withEffectsFirst(std::move(effects), reprepareAdHocRuntime(copy, context));
  }
};

}  // namespace

TransitionResult transitionOnDisconnectEvent(const AppState& state, const ServiceEvent& event,
                                             const TransitionContext& context) {
  return visitFamily(DisconnectEvents{}, state, event, DisconnectRules{state, context});
}

}  // namespace lw::service_event
