// Intents that tie a recording to a meeting from the server's meeting context.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "state/SharedTransitionSteps.h"
#include "state/UserIntentRules.h"

namespace lw::intent_rules {

namespace {

// The capture moves to cancelling under a fresh id; its answers carry that id back.
TransitionResult cancelAssociatedCapture(const IntentInput& in,
                                         const AssociatedCaptureActive& active) {
  // On a retry the new id makes a late answer to the earlier attempt fail to match. The session is
  // left alone, so a running recording goes on until the server has answered.
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  next.associatedCapture = associated::Cancelling{active, op};
  return TransitionResult::accepted(std::move(next),
                                    {effect::CancelAssociatedRecording{active.recordingID, op}});
}

}  // namespace

TransitionResult apply(const IntentInput& in, const intent::RequestAssociatedMeetingContext&) {
  if (!in.available()) return in.rejected();
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  // The notice belongs to the previous attempt and would otherwise stand beside the new one.
  next.associatedCaptureNotice.reset();
  next.associatedCapture = associated::LoadingContext{op};
  return TransitionResult::accepted(std::move(next), {effect::ResolveAssociatedMeetingContext{op}});
}

TransitionResult apply(const IntentInput& in, const intent::SelectAssociatedMeeting& intent) {
  const auto* selecting = std::get_if<associated::Selecting>(&in.state.associatedCapture);
  if (!in.available() || selecting == nullptr) return in.rejected();
  // An index that yields no plan is rejected below, and the flow stays in Selecting so the user
  // can choose again.
  std::optional<AssociatedRecordingPlan> plan =
      associatedMeetingChoice(selecting->context, intent.index);
  if (!plan) return in.rejected();
  AppState next = in.state;
  next.associatedCapture = associated::Confirming{std::move(*plan)};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::CancelAssociatedSelection&) {
  if (!in.available()) return in.rejected();
  // Read from the old state, since the flow that holds the operation is replaced by Idle next.
  const std::optional<Uuid> op = associatedPreparationOperation(in.state);
  AppState next = in.state;
  next.associatedCapture = associated::Idle{};
  std::vector<AppEffect> effects;
  // Only a start already requested needs cancelling; while the user is still choosing there is no
  // effect. If the start succeeds anyway, its answer finds no Preparing flow and is rejected.
  if (op) effects.emplace_back(effect::CancelAssociatedRecordingStart{*op});
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

TransitionResult apply(const IntentInput& in, const intent::AuthorizeAssociatedRecording&) {
  const auto* confirming = std::get_if<associated::Confirming>(&in.state.associatedCapture);
  if (!in.available() || confirming == nullptr) {
    return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  }
  const AssociatedRecordingPlan plan = confirming->plan;
  const Uuid op = in.context.newUuid();
  AppState next = in.state;
  // The same id goes into the flow and the effect, which is how the runtime's answer is matched to
  // this start.
  next.associatedCapture = associated::Preparing{plan, op};
  // Read at the moment of the start and passed along, so the effect carries the preference as it
  // stood then.
  const bool keepAnyLength = in.state.recordingAutomationPreferences.keepsRecordingsOfAnyLength;
  return TransitionResult::accepted(std::move(next),
                                    {effect::BeginAssociatedRecording{plan, op, keepAnyLength}});
}

TransitionResult apply(const IntentInput& in, const intent::RetryAssociatedRecordingStart&) {
  const auto* unknown = std::get_if<associated::CreateOutcomeUnknown>(&in.state.associatedCapture);
  if (!in.available() || unknown == nullptr) return in.rejected();
  // The same id: the server may already hold the recording created under it.
  const AssociatedRecordingPlan plan = unknown->plan;
  const Uuid op = unknown->operation;
  AppState next = in.state;
  // Withdraws the question about the unknown outcome while the new attempt runs; another unknown
  // answer asks it again.
  next.session = session::Idle{};
  next.associatedCapture = associated::Preparing{plan, op};
  // Taken from the current state, not from the first attempt, so a preference changed in between
  // applies to the retry.
  const bool keepAnyLength = in.state.recordingAutomationPreferences.keepsRecordingsOfAnyLength;
  return TransitionResult::accepted(std::move(next),
                                    {effect::RetryAssociatedRecording{plan, op, keepAnyLength}});
}

TransitionResult apply(const IntentInput& in, const intent::AbandonAssociatedRecording&) {
  const auto* active = std::get_if<associated::Active>(&in.state.associatedCapture);
  if (!in.available() || active == nullptr) return in.rejected();
  return cancelAssociatedCapture(in, active->active);
}

TransitionResult apply(const IntentInput& in, const intent::RetryAssociatedAbandon&) {
  // The recording id survives in the unknown case, so the cancellation can be sent again for the
  // same recording.
  const auto* unknown = std::get_if<associated::CancellationUnknown>(&in.state.associatedCapture);
  if (!in.available() || unknown == nullptr) return in.rejected();
  return cancelAssociatedCapture(in, unknown->active);
}

TransitionResult apply(const IntentInput& in,
                       const intent::RetryLateAssociatedCreateReconciliation&) {
  // Pending is not among the accepted cases, so a second click while a reconciliation runs is
  // rejected. The session keeps its question until the reconciliation succeeds.
  const auto& flow = in.state.associatedCapture;
  if (!in.available() ||
      !(std::holds_alternative<associated::LateCreateReconciliationRejected>(flow) ||
        std::holds_alternative<associated::LateCreateReconciliationUnknown>(flow))) {
    return in.rejected();
  }
  AppState next = in.state;
  next.associatedCapture = associated::LateCreateReconciliationPending{};
  return TransitionResult::accepted(std::move(next),
                                    {effect::RetryLateAssociatedCreateReconciliation{}});
}

}  // namespace lw::intent_rules
