// The associated capture runtime's answers: the meeting context, the start of a claimed server
// recording, its heartbeat and cancellation, and the recovery of creates whose outcome stayed
// open.

#include <string>
#include <variant>

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

RecordingCandidate systemMix() { return RecordingCandidate{std::string(kSystemMixCandidateID)}; }

// Needs both the case and the candidate id to match, so a recording of another candidate is never
// taken for the one an associated capture runs. Case must be a session case that has a candidate.
template <class Case>
bool isSystemMix(const SessionState& session) {
  const auto* current = std::get_if<Case>(&session);
  return current != nullptr && current->candidate.id == kSystemMixCandidateID;
}

// One overload for each event. Each compares the event with the current flow, and where it matters
// with the session, before it builds a changed copy of the state. A late answer to a request that
// has since been replaced or given up therefore finds no match and is rejected. The members are
// references, so an object must not outlive the state and context it was made from.
struct AssociatedCaptureRules {
  const AppState& s;
  const TransitionContext& context;

  // Null when the flow is in another case. The pointer leads into `s`, not into a rule's copy, so
  // it stays valid while the copy's flow is replaced.
  template <class Flow>
  const Flow* flow() const {
    return std::get_if<Flow>(&s.associatedCapture);
  }
  // Asked only by the answers that lead on towards a recording. Failure answers skip it, so a flow
  // can still end after pairing or permission was lost.
  bool canRecord() const {
    return s.connection == ConnectionState::paired && allowsCapture(s.permissions);
  }
  // The id must match too: after a cancelled start and a new one, the flow is again Preparing but
  // under another operation.
  bool preparing(const Uuid& operation) const {
    const auto* preparing = flow<associated::Preparing>();
    return preparing != nullptr && preparing->operation == operation;
  }

  // Returns the flow to Idle and leaves the session as it is; before a recording has started there
  // is nothing to stop.
  AppState endedWithNotice(AssociatedCaptureNotice notice) const {
    AppState copy = s;
    copy.associatedCapture = associated::Idle{};
    copy.associatedCaptureNotice = notice;
    return copy;
  }

  // Context and start ---------------------------------------------------------------------------

  TransitionResult operator()(const event::AssociatedMeetingContextResolvedFor& e) const {
    const auto* loading = flow<associated::LoadingContext>();
    if (!canRecord() || loading == nullptr || loading->operation != e.operation) {
      return rejected(s);
    }
    AppState copy = s;
    // The whole response is kept, because the user's later choice is an index into it.
    copy.associatedCapture = associated::Selecting{e.context};
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::AssociatedMeetingContextFailedFor& e) const {
    const auto* loading = flow<associated::LoadingContext>();
    if (loading == nullptr || loading->operation != e.operation) return rejected(s);
    return TransitionResult::accepted(endedWithNotice(
        e.unknown ? AssociatedCaptureNotice::claimOutcomeUnknown
                  : AssociatedCaptureNotice::contextFailed));
  }
  // Flow and session change together here. The heartbeat and cancellation rules look at both, so
  // an Active flow without a system-mix recording session would make them reject their events.
  TransitionResult operator()(const event::AssociatedRecordingStartedFor& e) const {
    if (!canRecord() || !preparing(e.operation)) return rejected(s);
    AppState copy = s;
    copy.associatedCapture = associated::Active{e.active};
    copy.session = session::Recording{systemMix()};
    copy.trackHealth = RecordingHealth{TrackStatus::healthy, TrackStatus::healthy};
    copy.protectedWork = ProtectedWorkState::protected_;
    // The time and the new id come from the context, so this rule reads no clock itself.
    copy.recordingStartedAt = context.wallNow;
    copy.recordingOrigin = RecordingOrigin::associated;
    // A fresh cycle separates this recording from earlier microphone activity, and the reset below
    // drops an earlier choice to keep recording, which belonged to an older cycle.
    copy.microphoneActivityCycle = context.newUuid();
    copy.stopPromptSuppressedCycle.reset();
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::AssociatedRecordingPreparationFailedFor& e) const {
    if (!preparing(e.operation)) return rejected(s);
    return TransitionResult::accepted(endedWithNotice(
        e.unknown ? AssociatedCaptureNotice::claimOutcomeUnknown
                  : AssociatedCaptureNotice::recordingStartFailed));
  }
  // An open outcome is neither a failure nor a start: the server may hold the recording. The
  // session therefore asks the user, and the flow keeps what a retry needs.
  TransitionResult operator()(const event::AssociatedCreateOutcomeUnknownFor& e) const {
    if (!preparing(e.operation)) return rejected(s);
    AppState copy = s;
    // The check above guarantees that the pointer is not null. Plan and operation are carried over
    // unchanged, so RetryAssociatedRecordingStart can repeat the create under the same id.
    copy.associatedCapture =
        associated::CreateOutcomeUnknown{flow<associated::Preparing>()->plan, e.operation};
    copy.session = session::ActionRequired{ActionRequiredReason::associatedCreateOutcomeUnknown};
    copy.protectedWork = ProtectedWorkState::protected_;
    return TransitionResult::accepted(std::move(copy));
  }

  // The running capture -------------------------------------------------------------------------

  TransitionResult operator()(const event::AssociatedHeartbeatFailedFor& e) const {
    // Whether the server may still hold the claim does not matter: the truth is unknown either
    // way, and the recording stops.
    const auto* active = flow<associated::Active>();
    // The session must still be recording. Once a first failure has moved flow and session on, a
    // repeated report for the same recording is rejected and requests no second stop.
    if (active == nullptr || active->active.recordingID != e.recordingID ||
        !isSystemMix<session::Recording>(s.session)) {
      return rejected(s);
    }
    AppState copy = s;
    // The recording id is kept while the recording stops, although heartbeats for it end.
    copy.associatedCapture = associated::ClaimTruthUnknown{active->active};
    copy.session = session::Stopping{systemMix()};
    return TransitionResult::accepted(
        std::move(copy),
        {effect::StopAssociatedHeartbeat{e.recordingID}, effect::StopRecording{}});
  }

  // Cancellation answers ------------------------------------------------------------------------

  const associated::Cancelling* cancelling(const std::string& recordingID,
                                           const Uuid& operation) const {
    // Recording id and operation must both match. A retried cancellation has the same recording id
    // but a new operation, so only the operation tells its answer from that of the earlier
    // attempt.
    const auto* cancelling = flow<associated::Cancelling>();
    if (cancelling == nullptr || cancelling->active.recordingID != recordingID ||
        cancelling->operation != operation) {
      return nullptr;
    }
    return cancelling;
  }

  // The server answered the cancellation definitely: the recording stops locally, or has.
  TransitionResult cancellationAnswered(const associated::Cancelling& c, AssociatedCaptureFlow flow,
                                        ActionRequiredReason afterUnknownStop) const {
    // What remains to be done depends on how far the local recording has come: still running,
    // already stopping, or ended with the cancellation's outcome open. `c` refers into `s`, so it
    // stays readable after the copy's flow is overwritten.
    AppState copy = s;
    if (isSystemMix<session::Recording>(s.session)) {
      copy.associatedCapture = std::move(flow);
      copy.session = session::Stopping{systemMix()};
      return TransitionResult::accepted(
          std::move(copy), {effect::StopAssociatedHeartbeat{c.active.recordingID},
                            effect::StopAssociatedRecordingLocally{c.active.recordingID}});
    }
    // A stop is already under way, so only the flow records the answer; no effect is requested,
    // which would ask for the stop twice.
    if (isSystemMix<session::Stopping>(s.session)) {
      copy.associatedCapture = std::move(flow);
      return TransitionResult::accepted(std::move(copy));
    }
    // The recording ended before the answer came. Nothing is left to track, so the flow goes to
    // Idle instead of taking the `flow` argument, and the session swaps its open question for the
    // definite reason.
    if (isActionRequired(s.session, ActionRequiredReason::associatedCancellationUnknown)) {
      copy.associatedCapture = associated::Idle{};
      copy.session = session::ActionRequired{afterUnknownStop};
      return TransitionResult::accepted(std::move(copy));
    }
    return rejected(s);
  }

  TransitionResult operator()(const event::AssociatedCancellationSucceededFor& e) const {
    const auto* c = cancelling(e.recordingID, e.operation);
    if (c == nullptr) return rejected(s);
    return cancellationAnswered(*c, associated::CancelledLocally{c->active},
                                ActionRequiredReason::associatedCancelledLocally);
  }
  TransitionResult operator()(const event::AssociatedCancellationFailedFor& e) const {
    const auto* c = cancelling(e.recordingID, e.operation);
    if (c == nullptr) return rejected(s);
    // A definite refusal is an answer as well: the recording stops just as after a success, and
    // only the resulting flow and reason differ.
    if (!e.unknown) {
      return cancellationAnswered(*c, associated::CancellationRejected{c->active},
                                  ActionRequiredReason::associatedCancellationRejected);
    }
    AppState copy = s;
    // With the outcome open, no stop is requested and the session stays as it is. The flow moves
    // to CancellationUnknown, from which RetryAssociatedAbandon can start another attempt.
    if (std::holds_alternative<session::Recording>(s.session) ||
        std::holds_alternative<session::Stopping>(s.session)) {
      copy.associatedCapture = associated::CancellationUnknown{c->active, e.operation};
      return TransitionResult::accepted(std::move(copy));
    }
    // The session already asks about this unknown cancellation, so its reason stays and only the
    // flow is released.
    if (isActionRequired(s.session, ActionRequiredReason::associatedCancellationUnknown)) {
      copy.associatedCapture = associated::Idle{};
      return TransitionResult::accepted(std::move(copy));
    }
    return rejected(s);
  }

  // Create recovery and late-create reconciliation ----------------------------------------------

  // The create's recovery needs the user. A running recording keeps its session: these reports
  // can come at any time, and the recording must stay stoppable. So does a question already
  // asked: replaced, its retry (of a disconnect, an upload, a pairing) would be gone for good;
  // the create's own choices are offered again once the session is idle.
  TransitionResult recoveryUnresolved(AssociatedCaptureFlow flow) const {
    AppState copy = s;
    copy.associatedCapture = std::move(flow);
    // With an idle session the user is asked at once. With a session that already requires an
    // action for pairing, only the flow and the protected work change.
    if (!sessionCarriesRecording(s.session) &&
        !std::holds_alternative<session::ActionRequired>(s.session)) {
      copy.session =
          session::ActionRequired{ActionRequiredReason::associatedCreateRecoveryUnresolved};
    }
    copy.protectedWork = ProtectedWorkState::protected_;
    return TransitionResult::accepted(std::move(copy));
  }

  // Limits a blocked report to an idle session whose flow is Preparing or Idle, so a meeting being
  // selected or confirmed is not overwritten. The flag also admits a flow already marked
  // CreateRecoveryBlocked.
  bool idleSessionWithFlowIn(bool orCreateRecoveryBlocked) const {
    if (!std::holds_alternative<session::Idle>(s.session)) return false;
    return flow<associated::Preparing>() != nullptr || flow<associated::Idle>() != nullptr ||
           (orCreateRecoveryBlocked && flow<associated::CreateRecoveryBlocked>() != nullptr);
  }

  TransitionResult operator()(const event::AssociatedCreateRecoveryBlocked&) const {
    // False here: a flow that is already blocked gains nothing from the same report again.
    if (!idleSessionWithFlowIn(false)) return rejected(s);
    return recoveryUnresolved(associated::CreateRecoveryBlocked{});
  }
  TransitionResult operator()(const event::AssociatedLateCreateRecoveryBlocked&) const {
    // True here: the late report may replace the earlier blocked mark with its own unknown state.
    if (!idleSessionWithFlowIn(true)) return rejected(s);
    return recoveryUnresolved(associated::LateCreateReconciliationUnknown{});
  }
  TransitionResult operator()(const event::AssociatedLateCreateReconciliationStarted&) const {
    // Unlike the blocked reports, this one does not need an idle session, only a flow at rest. A
    // running associated capture would otherwise lose its recording id.
    if (!isAtRest(s.associatedCapture)) return rejected(s);
    return recoveryUnresolved(associated::LateCreateReconciliationPending{});
  }
  TransitionResult operator()(const event::AssociatedLateCreateReconciliationFailed& e) const {
    if (!isAtRest(s.associatedCapture)) return rejected(s);
    // Both outcomes let the user retry the reconciliation; they differ only in what is known about
    // the server's answer.
    if (e.unknown) return recoveryUnresolved(associated::LateCreateReconciliationUnknown{});
    return recoveryUnresolved(associated::LateCreateReconciliationRejected{});
  }
  TransitionResult operator()(const event::AssociatedLateCreateReconciled&) const {
    if (!isAtRest(s.associatedCapture)) return rejected(s);
    AppState copy = s;
    copy.associatedCapture = associated::Idle{};
    // Only the question raised by the create recovery is withdrawn. If the session asks for
    // something else, such as a pairing retry, that question stays.
    if (isActionRequired(s.session, ActionRequiredReason::associatedCreateRecoveryUnresolved)) {
      copy.session = session::Idle{};
    }
    return TransitionResult::accepted(std::move(copy));
  }
};

}  // namespace

// The rules object is a temporary that lives for this call only, so its references to the state
// and the context remain valid while the event is handled.
TransitionResult transitionOnAssociatedCaptureEvent(const AppState& state,
                                                    const ServiceEvent& event,
                                                    const TransitionContext& context) {
  return visitFamily(AssociatedCaptureEvents{}, state, event,
                     AssociatedCaptureRules{state, context});
}

}  // namespace lw::service_event
