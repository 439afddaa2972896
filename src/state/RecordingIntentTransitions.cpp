// Intents that drive one recording session: candidate and claim, manual (ad-hoc) recording and
// its prompt, the answers to the microphone prompts, stopping and retrying, and quitting.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "state/SharedTransitionSteps.h"
#include "state/UserIntentRules.h"

namespace lw::intent_rules {

namespace {

template <class Case, class Variant>
bool is(const Variant& value) {
  return std::holds_alternative<Case>(value);
}

bool isAdHocSession(const SessionState& session) {
  return is<session::AdHocPreparing>(session) || is<session::AdHocCandidate>(session) ||
         is<session::AdHocConfirming>(session);
}

// A recording that has been stopped and is still on its way to the server.
bool pastRecording(const SessionState& session) {
  return is<session::Stopping>(session) || is<session::Uploading>(session) ||
         is<session::Finalizing>(session) || is<session::Uploaded>(session);
}

// The recording is still being brought to disk or the server: quitting waits for it.
bool stopsBeforeQuitting(const SessionState& session) {
  return is<session::Stopping>(session) || is<session::Finalizing>(session);
}

// Nothing is under way for a stop whose outcome is unknown, so a quit that only waited would wait
// forever: the stop is tried again, and its failure hands the quit back.
TransitionResult quitRetryingStop(const AppState& input, const session::StopRecovery& recovery) {
  AppState next = input;
  next.session = session::Stopping{recovery.candidate};
  next.quit = QuitState::safeStopping;
  return TransitionResult::accepted(std::move(next), {effect::StopRecording{}});
}

void append(std::vector<AppEffect>& effects, std::vector<AppEffect> more) {
  for (AppEffect& e : more) effects.push_back(std::move(e));
}

// The session is adHocConfirming: ask first when the user wants to be asked, else start.
TransitionResult confirmOrStartAdHoc(AppState state, const TransitionContext& context) {
  if (state.recordingAutomationPreferences.asksBeforeStart) {
    state.recordingPrompt = prompt::ConfirmManualStart{context.newUuid()};
    return TransitionResult::accepted(std::move(state));
  }
  return confirmAdHocRecordingStep(state, context);
}

// Stops the running recording `recording` in `state`: the scheduled microphone stop is called
// off, then the recording (and an associated capture's heartbeat) is stopped.
std::vector<AppEffect> stopRecordingEffects(const AppState& input, AppState& next,
                                            const session::Recording& recording) {
  std::vector<AppEffect> effects;
  if (next.microphoneStopOperation) {
    effects.emplace_back(effect::CancelMicrophoneStop{*next.microphoneStopOperation});
    next.microphoneStopOperation.reset();
  }
  next.session = session::Stopping{recording.candidate};
  append(effects, associatedCaptureStopEffects(input));
  return effects;
}

// The user ended a start or a recording while the microphone is busy: the same burst of activity
// must not start another one behind their back.
void suppressStartsInThisCycle(AppState& state) {
  if (isActive(state.microphoneActivity) && state.microphoneActivityCycle) {
    state.startPromptSuppressedCycle = state.microphoneActivityCycle;
  }
}

// Quits at once, dropping an ad-hoc session that has not started recording.
TransitionResult quitNow(const AppState& input) {
  AppState next = input;
  std::vector<AppEffect> effects;
  if (isAdHocSession(input.session)) {
    if (const std::optional<Uuid> op = adHocPreparationOperation(input)) {
      effects.emplace_back(effect::CancelAdHocRecording{*op});
    }
    append(effects, resetMicrophoneActivityTracking(next));
    next.session = session::Idle{};
  }
  effects.emplace_back(effect::TerminateApplication{});
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

}  // namespace

// Candidate and claim ----------------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::SelectCandidate& intent) {
  if (!in.available()) return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  AppState next = in.state;
  next.session = session::Candidate{intent.candidate};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmRecording&) {
  const auto* candidate = std::get_if<session::Candidate>(&in.state.session);
  if (!in.available() || candidate == nullptr) return in.rejected();
  AppState next = in.state;
  next.session = session::Confirming{candidate->candidate};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::RequestClaim&) {
  const auto* confirming = std::get_if<session::Confirming>(&in.state.session);
  if (!in.available() || confirming == nullptr) {
    return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  }
  const RecordingCandidate candidate = confirming->candidate;
  AppState next = in.state;
  next.session = session::Claiming{candidate, ClaimState::requested};
  return TransitionResult::accepted(std::move(next), {effect::RequestCaptureClaim{candidate}});
}

// Manual (ad-hoc) recording ----------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::RequestManualRecording&) {
  if (!in.available()) return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  AppState next = in.state;
  next.localRecordingStartFailure.reset();
  next.associatedCaptureNotice.reset();
  next.trackHealth = RecordingHealth{};
  if (!allowsCapture(in.state.permissions)) {
    // Offer the recording and explain which permission it waits for.
    next.session = session::AdHocCandidate{};
    next.recordingPrompt = prompt::None{};
    next.permissionExplanation = PermissionExplanationState::visible;
    return TransitionResult::accepted(std::move(next));
  }
  next.session = session::AdHocConfirming{};
  return confirmOrStartAdHoc(std::move(next), in.context);
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmAdHocRecording&) {
  if (!in.available() || !is<session::AdHocCandidate>(in.state.session)) return in.rejected();
  AppState next = in.state;
  next.session = session::AdHocConfirming{};
  return confirmOrStartAdHoc(std::move(next), in.context);
}

TransitionResult apply(const IntentInput& in, const intent::AuthorizeAdHocRecording& intent) {
  if (!is<session::AdHocConfirming>(in.state.session)) {
    return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  }
  // An answer to another showing of the prompt is not a missing prerequisite.
  if (in.state.recordingPrompt !=
      RecordingPromptState{prompt::ConfirmManualStart{intent.attempt}}) {
    return in.rejected();
  }
  if (!in.available()) return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  return confirmAdHocRecordingStep(in.state, in.context);
}

TransitionResult apply(const IntentInput& in, const intent::DeclineManualRecording&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.session = session::Idle{};
  next.recordingPrompt = prompt::None{};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::CancelAdHocRecording&) {
  if (!in.available()) return in.rejected();
  if (is<session::Candidate>(in.state.session) || is<session::Confirming>(in.state.session)) {
    // Only the meeting candidate goes; prompts and the explanation belong to other questions.
    AppState next = in.state;
    next.session = session::Idle{};
    return TransitionResult::accepted(std::move(next));
  }
  const std::optional<Uuid> op = adHocPreparationOperation(in.state);
  AppState next = in.state;
  next.session = session::Idle{};
  next.recordingPrompt = prompt::None{};
  next.permissionExplanation = PermissionExplanationState::hidden;
  next.microphoneTriggeredAdHocPreparationOperation.reset();
  suppressStartsInThisCycle(next);
  std::vector<AppEffect> effects;
  if (op) effects.emplace_back(effect::CancelAdHocRecording{*op});
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

// Microphone-triggered prompts -------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::ConfirmMicrophoneStart& intent) {
  const AppState& s = in.state;
  if (s.recordingPrompt != RecordingPromptState{prompt::ConfirmStart{intent.attempt}} ||
      !s.recordingAutomationPreferences.monitorsMicrophoneActivity ||
      !isActive(s.microphoneActivity) || !canOfferAdHocRecording(s)) {
    return in.rejected(TransitionRejection::recordingPrerequisitesNotMet);
  }
  return startMicrophoneTriggeredAdHocRecording(s, in.context);
}

TransitionResult apply(const IntentInput& in, const intent::DeclineMicrophoneStart& intent) {
  if (attempt(in.state.recordingPrompt) != intent.attempt) return in.rejected();
  AppState next = in.state;
  next.recordingPrompt = prompt::None{};
  // No further start prompt in this burst of microphone activity.
  next.startPromptSuppressedCycle = next.microphoneActivityCycle;
  if (is<session::AdHocConfirming>(next.session)) next.session = session::Idle{};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmMicrophoneStop& intent) {
  const AppState& s = in.state;
  if (s.recordingPrompt != RecordingPromptState{prompt::ConfirmStop{intent.attempt}} ||
      !s.isRecordingSystemMix()) {
    return in.rejected();
  }
  AppState next = s;
  next.recordingPrompt = prompt::None{};
  // The microphone came back since the prompt was raised: keep recording.
  if (!s.microphoneWentQuietRecently(in.context.now)) {
    return TransitionResult::accepted(std::move(next));
  }
  std::vector<AppEffect> effects =
      stopRecordingEffects(s, next, std::get<session::Recording>(s.session));
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

TransitionResult apply(const IntentInput& in, const intent::KeepMicrophoneRecording& intent) {
  if (in.state.recordingPrompt != RecordingPromptState{prompt::ConfirmStop{intent.attempt}}) {
    return in.rejected();
  }
  AppState next = in.state;
  next.recordingPrompt = prompt::None{};
  // No further stop in this cycle of microphone activity.
  next.stopPromptSuppressedCycle = next.microphoneActivityCycle;
  return TransitionResult::accepted(std::move(next));
}

// Stop, finalize and retries ---------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::StopRecording&) {
  const auto* recording = std::get_if<session::Recording>(&in.state.session);
  if (recording == nullptr) {
    if (pastRecording(in.state.session)) return in.unchanged();
    return in.rejected();
  }
  AppState next = in.state;
  next.recordingPrompt = prompt::None{};
  suppressStartsInThisCycle(next);
  std::vector<AppEffect> effects = stopRecordingEffects(in.state, next, *recording);
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

TransitionResult apply(const IntentInput& in, const intent::FinalizeRecording&) {
  // Finalization follows the stop by itself; asking for it again changes nothing.
  if (pastRecording(in.state.session)) return in.unchanged();
  return in.rejected();
}

TransitionResult apply(const IntentInput& in, const intent::RetryStop&) {
  const auto* recovery = std::get_if<session::StopRecovery>(&in.state.session);
  if (recovery == nullptr || !in.available()) {
    if (is<session::Stopping>(in.state.session)) return in.unchanged();
    return in.rejected();
  }
  AppState next = in.state;
  next.session = session::Stopping{recovery->candidate};
  return TransitionResult::accepted(std::move(next), {effect::StopRecording{}});
}

TransitionResult apply(const IntentInput& in, const intent::RetryFinalization&) {
  if (!in.available()) {
    if (is<session::Finalizing>(in.state.session)) return in.unchanged();
    return in.rejected();
  }
  AppState next = in.state;
  next.session = session::Finalizing{};
  return TransitionResult::accepted(std::move(next), {effect::FinalizeRecording{}});
}

TransitionResult apply(const IntentInput& in, const intent::RetryUpload&) {
  if (!in.available()) {
    if (is<session::Uploading>(in.state.session)) return in.unchanged();
    return in.rejected();
  }
  AppState next = in.state;
  next.session = session::Uploading{0};
  return TransitionResult::accepted(std::move(next), {effect::UploadProtectedWork{}});
}

TransitionResult apply(const IntentInput& in, const intent::AcknowledgeUploaded&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.session = session::Idle{};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::UseLocalRecordingInstead&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  next.session = session::Idle{};
  // The unresolved create stays in the spool for the runtime's next recovery; held in the flow
  // it would refuse every new associated recording, and no retry exists for a blocked create.
  // A reconciliation still running answers into the idle flow as it would have.
  next.associatedCapture = associated::Idle{};
  return TransitionResult::accepted(std::move(next));
}

TransitionResult apply(const IntentInput& in, const intent::DismissActionRequired&) {
  if (!in.available()) return in.rejected();
  AppState next = in.state;
  if (next.associatedCaptureNotice) {
    next.associatedCaptureNotice.reset();
    return TransitionResult::accepted(std::move(next));
  }
  next.session = session::Idle{};
  next.localRecordingStartFailure.reset();
  next.trackHealth = RecordingHealth{};
  return TransitionResult::accepted(std::move(next));
}

// Quit -------------------------------------------------------------------------------------------

TransitionResult apply(const IntentInput& in, const intent::RequestQuit&) {
  if (in.state.quit != QuitState::none) return in.unchanged();
  if (const auto* recovery = std::get_if<session::StopRecovery>(&in.state.session)) {
    return quitRetryingStop(in.state, *recovery);
  }
  AppState next = in.state;
  if (stopsBeforeQuitting(in.state.session)) {
    next.quit = QuitState::safeStopping;
    return TransitionResult::accepted(std::move(next));
  }
  if (is<session::Recording>(in.state.session)) {
    next.quit = QuitState::confirmationRequired;
    return TransitionResult::accepted(std::move(next));
  }
  return quitNow(in.state);
}

TransitionResult apply(const IntentInput& in, const intent::ConfirmQuit&) {
  if (in.state.quit != QuitState::confirmationRequired) return in.rejected();
  if (const auto* recovery = std::get_if<session::StopRecovery>(&in.state.session)) {
    return quitRetryingStop(in.state, *recovery);
  }
  AppState next = in.state;
  if (const auto* recording = std::get_if<session::Recording>(&in.state.session)) {
    next.quit = QuitState::safeStopping;
    next.session = session::Stopping{recording->candidate};
    return TransitionResult::accepted(std::move(next), associatedCaptureStopEffects(in.state));
  }
  if (stopsBeforeQuitting(in.state.session)) {
    next.quit = QuitState::safeStopping;
    return TransitionResult::accepted(std::move(next));
  }
  // The recording ended while the question was shown: nothing is left to wait for.
  next.quit = QuitState::none;
  return quitNow(next);
}

TransitionResult apply(const IntentInput& in, const intent::CancelQuit&) {
  if (in.state.quit != QuitState::confirmationRequired) return in.rejected();
  AppState next = in.state;
  next.quit = QuitState::none;
  return TransitionResult::accepted(std::move(next));
}

}  // namespace lw::intent_rules
