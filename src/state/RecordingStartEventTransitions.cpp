// The answers that start a recording: the ad-hoc runtime's preparation, the ad-hoc start, and
// the server claim path.

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

// What every started recording looks like in the state.
void markRecordingStarted(AppState& copy, RecordingCandidate candidate, WallDate now) {
  // The candidate came in by value and is moved on here, so callers may pass a temporary or a copy
  // taken from the old state.
  copy.session = session::Recording{std::move(candidate)};
  // Both tracks begin healthy, so a degraded or failed mark from an earlier recording does not
  // carry over.
  copy.trackHealth = RecordingHealth{TrackStatus::healthy, TrackStatus::healthy};
  copy.protectedWork = ProtectedWorkState::protected_;
  // Wall time, because the stop transitions later copy this value into the background row as its
  // start.
  copy.recordingStartedAt = now;
}

// Each operator checks its event against the untouched state s and edits only a copy, so a
// rejected event leaves nothing half changed. The members are references: the object must not
// outlive the call that builds it.
struct RecordingStartRules {
  const AppState& s;
  const TransitionContext& context;

  TransitionResult operator()(const event::AdHocRecordingRuntimePreparedFor& e) const {
    if (!holds(s.adHocRecordingRuntimePreparationOperation, e.operation)) return rejected(s);
    AppState copy = s;
    // Clearing the stored operation uses up the answer, so a repeated one with the same id no
    // longer matches.
    copy.adHocRecordingRuntimePreparationOperation.reset();
    copy.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::AdHocRecordingRuntimeUnavailableFor& e) const {
    if (!holds(s.adHocRecordingRuntimePreparationOperation, e.operation)) return rejected(s);
    return TransitionResult::accepted(invalidateAdHocRuntimeCapability(s));
  }

  TransitionResult operator()(const event::AdHocRecordingStartedFor& e) const {
    // Permissions are checked when the start is asked for. A change reported while it was
    // under way does not stop the capture, so the started recording is taken whatever the
    // permissions now say: refused, it would run where it can be neither seen nor stopped.
    if (s.adHocRecordingRuntimeCapability != AdHocRecordingRuntimeCapability::prepared ||
        adHocPreparationOperation(s) != e.operation) {
      // The id alone is not enough: a matching answer is still refused once the runtime's
      // capability is no longer prepared.
      return rejected(s);
    }
    AppState copy = s;
    // This path has no candidate from a claim, so the fixed system mix id takes its place; the
    // microphone stop deadline builds its Stopping session from the same id.
    markRecordingStarted(copy, RecordingCandidate{std::string(kSystemMixCandidateID)},
                         context.wallNow);
    copy.recordingPrompt = prompt::None{};
    // The microphone monitor asked for this recording when the ids agree.
    copy.recordingOrigin = holds(s.microphoneTriggeredAdHocPreparationOperation, e.operation)
                               ? RecordingOrigin::automatic
                               : RecordingOrigin::manual;
    // The origin above was read from s, so clearing the id in the copy cannot change it.
    copy.microphoneTriggeredAdHocPreparationOperation.reset();
    // While this target is set, the stop side sends a stopped notification. The claim path leaves
    // it alone.
    copy.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
    copy.microphoneActivityCycle = context.newUuid();
    copy.stopPromptSuppressedCycle.reset();
    // The notification is built from s because copy is moved from in the same argument list.
    return TransitionResult::accepted(
        std::move(copy), {recordingNotification(RecordingNotificationKind::started, s)});
  }

  // The capability is not checked here, unlike in the start above, so a failure is still shown
  // after the runtime has become unavailable.
  TransitionResult operator()(const event::AdHocRecordingPreparationFailedFor& e) const {
    if (adHocPreparationOperation(s) != e.operation) return rejected(s);
    AppState copy = s;
    copy.session = session::ActionRequired{ActionRequiredReason::recordingFailed};
    copy.localRecordingStartFailure = e.failure;
    copy.recordingPrompt = prompt::None{};
    if (holds(s.microphoneTriggeredAdHocPreparationOperation, e.operation)) {
      copy.microphoneTriggeredAdHocPreparationOperation.reset();
    }
    return TransitionResult::accepted(std::move(copy));
  }

  // The claim path --------------------------------------------------------------------------

  const session::Claiming* claiming(ClaimState claim) const {
    const auto* claiming = std::get_if<session::Claiming>(&s.session);
    // Null covers both another kind of session and a claim in another state. The pointer refers
    // into s, so it stays valid while a copy's session is replaced.
    return claiming != nullptr && claiming->claim == claim ? claiming : nullptr;
  }

  // A claim goes from requested to approved to Recording. A second success finds the claim
  // approved and is rejected, so BeginRecording is not issued twice.
  TransitionResult operator()(const event::ClaimSucceeded&) const {
    const auto* requested = claiming(ClaimState::requested);
    if (requested == nullptr) return rejected(s);
    AppState copy = s;
    copy.session = session::Claiming{requested->candidate, ClaimState::approved};
    return TransitionResult::accepted(std::move(copy),
                                      {effect::BeginRecording{requested->candidate}});
  }
  TransitionResult operator()(const event::ClaimFailed&) const {
    if (claiming(ClaimState::requested) == nullptr) return rejected(s);
    AppState copy = s;
    copy.session = session::ActionRequired{ActionRequiredReason::claimFailed};
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::RecordingStarted&) const {
    const auto* approved = claiming(ClaimState::approved);
    if (approved == nullptr) return rejected(s);
    AppState copy = s;
    markRecordingStarted(copy, approved->candidate, context.wallNow);
    copy.recordingOrigin = RecordingOrigin::claimed;
    return TransitionResult::accepted(std::move(copy));
  }
  // Valid only after approval; a failure before that arrives as ClaimFailed and shows a different
  // reason.
  TransitionResult operator()(const event::RecordingStartFailed&) const {
    if (claiming(ClaimState::approved) == nullptr) return rejected(s);
    AppState copy = s;
    copy.session = session::ActionRequired{ActionRequiredReason::recordingFailed};
    return TransitionResult::accepted(std::move(copy));
  }
};

}  // namespace

TransitionResult transitionOnRecordingStartEvent(const AppState& state, const ServiceEvent& event,
                                                 const TransitionContext& context) {
  return visitFamily(RecordingStartEvents{}, state, event, RecordingStartRules{state, context});
}

}  // namespace lw::service_event
