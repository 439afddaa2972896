// The transfer of the just-finished recording's protected work in the foreground session:
// upload progress and outcome, then finalization.

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

// Carries the foreground session from Uploading through Finalizing to the session that follows a
// recording, or to a failure. visitFamily picks the overload for the event, and that overload
// first checks that the session is in the phase the event belongs to, so a late or repeated answer
// is rejected. An accepted result holds a changed copy of the state and the effects to run.
// Authentication failures first record the failed transfer and then run the connection loss on
// that copy.
struct SessionUploadRules {
  const AppState& s;
  const TransitionContext& context;

  bool uploading() const { return std::holds_alternative<session::Uploading>(s.session); }
  bool finalizing() const { return std::holds_alternative<session::Finalizing>(s.session); }

  AppState withSession(SessionState session) const {
    AppState copy = s;
    copy.session = std::move(session);
    return copy;
  }

  // The finalization failed: the application stays open with the failure shown, so a quit that
  // waited for it is over.
  AppState finalizationFailed() const {
    AppState copy = withSession(session::ActionRequired{ActionRequiredReason::finalizationFailed});
    copy.quit = QuitState::none;
    return copy;
  }

  TransitionResult operator()(const event::UploadProgress& e) const {
    // Both ends are valid: 0 and 100 are accepted, -1 and 101 are rejected. Reaching 100 does not
    // end the upload; the session stays Uploading until UploadSucceeded.
    if (!uploading() || e.percent < 0 || e.percent > 100) return rejected(s);
    return TransitionResult::accepted(withSession(session::Uploading{e.percent}));
  }
  TransitionResult operator()(const event::UploadSucceeded&) const {
    if (!uploading()) return rejected(s);
    // The session moves to Finalizing together with the request, since the answers to
    // FinalizeRecording are accepted only in that phase. A second UploadSucceeded is then rejected
    // and cannot request it again.
    return TransitionResult::accepted(withSession(session::Finalizing{}),
                                      {effect::FinalizeRecording{}});
  }
  TransitionResult operator()(const event::UploadFailed&) const {
    if (!uploading()) return rejected(s);
    // The notification is added here by hand; the two authentication cases below get theirs from
    // afterAuthenticationLoss.
    return TransitionResult::accepted(failSessionUpload(s), {uploadFailedNotification()});
  }
  TransitionResult operator()(const event::UploadAuthenticationRevoked&) const {
    if (!uploading()) return rejected(s);
    return afterAuthenticationLoss(failSessionUpload(s), event::ConnectionRevoked{}, context);
  }
  TransitionResult operator()(const event::UploadAuthenticationRequired&) const {
    if (!uploading()) return rejected(s);
    return afterAuthenticationLoss(failSessionUpload(s), event::AuthenticationRequired{}, context);
  }

  TransitionResult operator()(const event::FinalizationSucceeded&) const {
    if (!finalizing()) return rejected(s);
    // The next session is worked out from s, the state before this event, not from the partly
    // changed copy.
    AppState copy = withSession(sessionAfterRecording(s));
    copy.protectedWork = ProtectedWorkState::protected_;
    // Track health describes the recording just finished, so both tracks go back to unknown before
    // another one starts.
    copy.trackHealth = RecordingHealth{TrackStatus::unknown, TrackStatus::unknown};
    std::vector<AppEffect> effects{uploadSucceededNotification()};
    if (s.quit == QuitState::safeStopping) {
      // The quit waited for this recording to be safe on the server.
      copy.quit = QuitState::none;
      // Appended after the success notification, so the effect list names the notification before
      // the termination.
      effects.push_back(effect::TerminateApplication{});
    }
    return TransitionResult::accepted(std::move(copy), std::move(effects));
  }
  TransitionResult operator()(const event::FinalizationFailed&) const {
    if (!finalizing()) return rejected(s);
    return TransitionResult::accepted(finalizationFailed(), {uploadFailedNotification()});
  }
  TransitionResult operator()(const event::FinalizationAuthenticationRevoked&) const {
    if (!finalizing()) return rejected(s);
    // The loss runs on a session that is already ActionRequired with finalizationFailed and on a
    // cleared quit, so its rule finds no finalization in progress.
    return afterAuthenticationLoss(finalizationFailed(), event::ConnectionRevoked{}, context);
  }
  TransitionResult operator()(const event::FinalizationAuthenticationRequired&) const {
    if (!finalizing()) return rejected(s);
    return afterAuthenticationLoss(finalizationFailed(), event::AuthenticationRequired{}, context);
  }
};

}  // namespace

TransitionResult transitionOnSessionUploadEvent(const AppState& state, const ServiceEvent& event,
                                                const TransitionContext& context) {
  // The rules borrow state and context, which both outlive this call.
  return visitFamily(SessionUploadEvents{}, state, event, SessionUploadRules{state, context});
}

}  // namespace lw::service_event
