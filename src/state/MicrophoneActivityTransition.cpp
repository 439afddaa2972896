#include "state/MicrophoneActivityTransition.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "state/SharedTransitionSteps.h"

namespace lw {

namespace {

using microphone_activity::Active;
using microphone_activity::Inactive;
using microphone_activity::Unavailable;

// An observation counts as current for five seconds; a stale quiet report must not stop a
// recording.
bool fresh(std::optional<ContinuousInstant> instant, ContinuousInstant now) {
  if (!instant) return false;
  const Duration age = now - *instant;
  return age >= Duration::zero() && age <= std::chrono::seconds(5);
}

bool quiet(const MicrophoneActivityState& activity) {
  return std::holds_alternative<Inactive>(activity) ||
         std::holds_alternative<Unavailable>(activity);
}

TransitionResult scheduleMicrophoneStopIfNeeded(AppState state, std::vector<AppEffect> effects,
                                                const TransitionContext& context) {
  if (!state.microphoneStopOperation &&
      state.stopPromptSuppressedCycle != state.microphoneActivityCycle &&
      !std::holds_alternative<prompt::ConfirmStop>(state.recordingPrompt)) {
    const Uuid op = context.newUuid();
    state.microphoneStopOperation = op;
    effects.emplace_back(
        effect::ScheduleMicrophoneStop{op, state.recordingAutomationPreferences.stopDelay});
  }
  return TransitionResult::accepted(std::move(state), std::move(effects));
}

// A system-mix recording runs: keep its stop in step with the microphone.
TransitionResult duringSystemMixRecording(const AppState& input, AppState next,
                                          const TransitionContext& context) {
  const MicrophoneActivityState& activity = next.microphoneActivity;
  const bool freshQuiet = std::holds_alternative<Inactive>(activity) &&
                          fresh(next.microphoneActivityObservedAt, context.now);
  std::vector<AppEffect> effects;
  const bool repeatedQuiet = freshQuiet &&
                             std::holds_alternative<Inactive>(input.microphoneActivity) &&
                             fresh(input.microphoneActivityObservedAt, context.now);
  if (!repeatedQuiet) {
    if (next.microphoneStopOperation) {
      effects.emplace_back(effect::CancelMicrophoneStop{*next.microphoneStopOperation});
      next.microphoneStopOperation.reset();
    }
    if (std::holds_alternative<prompt::ConfirmStop>(next.recordingPrompt)) {
      next.recordingPrompt = prompt::None{};
    }
    if (std::holds_alternative<Unavailable>(activity)) {
      return TransitionResult::accepted(std::move(next), std::move(effects));
    }
    if (std::holds_alternative<Active>(activity)) {
      if (quiet(input.microphoneActivity)) {
        next.microphoneActivityCycle = context.newUuid();
        next.stopPromptSuppressedCycle.reset();
      }
      return TransitionResult::accepted(std::move(next), std::move(effects));
    }
  }
  if (!freshQuiet) return TransitionResult::accepted(std::move(next), std::move(effects));
  if (!next.microphoneActivityCycle) next.microphoneActivityCycle = context.newUuid();
  return scheduleMicrophoneStopIfNeeded(std::move(next), std::move(effects), context);
}

// No system-mix recording: offer one when another application takes the microphone.
TransitionResult whileIdle(const AppState& input, AppState next, const TransitionContext& context) {
  const MicrophoneActivityState& activity = next.microphoneActivity;
  // The monitor repeats an unchanged reading every two seconds. While no recording depends on
  // its age, the instant is not taken either: the state stays the same and nothing is published.
  if (activity == input.microphoneActivity) return TransitionResult::accepted(input);
  if (quiet(activity)) {
    if (std::holds_alternative<Inactive>(activity)) next.startPromptSuppressedCycle.reset();
    if (std::holds_alternative<prompt::ConfirmStart>(next.recordingPrompt)) {
      next.recordingPrompt = prompt::None{};
      if (std::holds_alternative<session::AdHocConfirming>(next.session)) {
        next.session = session::Idle{};
      }
    }
    return TransitionResult::accepted(std::move(next));
  }
  // A change from one active summary to another continues the cycle; so does activity after an
  // unavailable blip while the user's "no" still holds.
  if (quiet(input.microphoneActivity) && !next.startPromptSuppressedCycle) {
    next.microphoneActivityCycle = context.newUuid();
    next.stopPromptSuppressedCycle.reset();
  }
  const bool mayOffer = canOfferAdHocRecording(next) &&
                        std::holds_alternative<prompt::None>(next.recordingPrompt) &&
                        next.startPromptSuppressedCycle != next.microphoneActivityCycle;
  if (!mayOffer) return TransitionResult::accepted(std::move(next));
  if (next.recordingAutomationPreferences.asksBeforeStart) {
    next.recordingPrompt = prompt::ConfirmStart{context.newUuid()};
    return TransitionResult::accepted(std::move(next));
  }
  TransitionResult started = startMicrophoneTriggeredAdHocRecording(next, context);
  started.rejection.reset();
  return started;
}

}  // namespace

TransitionResult applyMicrophoneActivity(const AppState& state,
                                         const MicrophoneActivityState& activity,
                                         ContinuousInstant observedAt,
                                         const TransitionContext& context) {
  const bool systemMix = state.isRecordingSystemMix();
  if (!state.recordingAutomationPreferences.monitorsMicrophoneActivity && !systemMix) {
    return TransitionResult::rejected(state, TransitionRejection::invalidTransition);
  }
  AppState next = state;
  next.microphoneActivity = activity;
  next.microphoneActivityObservedAt = observedAt;
  if (systemMix) return duringSystemMixRecording(state, std::move(next), context);
  return whileIdle(state, std::move(next), context);
}

}  // namespace lw
