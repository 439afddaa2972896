/*
 * Turns the application state and its presentation into plain values for two dashboard cards, the
 * recorder and the sources. A DashboardRecordingPresentation comes first: it settles which action
 * the record button sends, the status text and the stopping flag. recorderCardModel then derives
 * the card's look from that value alone, while sourcesCardModel reads the state and the
 * presentation directly. Nothing is kept here between calls.
 */
#include "ui/DashboardCardsModel.h"

#include <chrono>
#include <cstdio>

namespace lw {
namespace {

bool isSetupStep(OnboardingState onboarding) {
  return onboarding == OnboardingState::checking || onboarding == OnboardingState::microphoneSetup;
}

// The record button's intents, in the order they are tried; starting is offered only past the
// microphone step.
std::vector<UserIntent> recorderCandidates(OnboardingState onboarding) {
  if (isSetupStep(onboarding)) {
    return {intent::StopRecording{}, intent::RetryStop{}, intent::CancelAdHocRecording{}};
  }
  return {intent::StopRecording{}, intent::RetryStop{}, intent::RequestManualRecording{},
          intent::ConfirmAdHocRecording{}, intent::CancelAdHocRecording{}};
}

}  // namespace

DashboardRecordingPresentation DashboardRecordingPresentation::fromState(const AppState& state) {
  return fromState(state, AppPresentation::fromState(state));
}

DashboardRecordingPresentation DashboardRecordingPresentation::fromState(const AppState& state,
                                                                         const AppPresentation& presentation) {
  DashboardRecordingPresentation out;
  // The candidates form the outer loop, so their order decides and not that of
  // presentation.actions: with RetryStop and RequestManualRecording both on offer, RetryStop is
  // taken.
  for (const UserIntent& candidate : recorderCandidates(state.onboarding)) {
    for (const MenuActionPresentation& action : presentation.actions) {
      if (action.intent == candidate) {
        out.action = action;
        break;
      }
    }
    // The inner break leaves only the action loop; without this one a later candidate would
    // overwrite the better match.
    if (out.action) break;
  }
  out.showsRecordingIndicator = presentation.menuBarIcon.showsRecordingIndicator;
  if (state.onboarding == OnboardingState::ready && std::holds_alternative<session::Idle>(state.session)) {
    out.statusKey = state.recordingAutomationPreferences.monitorsMicrophoneActivity ? "dashboard.readyMonitoring"
                                                                                     : "compactMenu.ready";
  } else {
    out.statusKey = presentation.titleKey;
  }
  out.isStopping = std::holds_alternative<session::Stopping>(state.session) ||
                   std::holds_alternative<session::StopRecovery>(state.session);
  return out;
}

std::string formatRecorderElapsedTime(std::optional<WallDate> start, WallDate now) {
  long long seconds = 0;
  if (start) {
    // The cast drops the fraction, so 59.9 s counts as 59; a start 3 s after now gives -3 and is
    // raised to 0.
    seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
    if (seconds < 0) seconds = 0;
  }
  char text[48];
  // 3725 s prints 01:02:05. The 02 is a minimum width, so 100 hours prints 100:00:00 in full.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return text;
}

RecorderCardModel recorderCardModel(const DashboardRecordingPresentation& p) {
  RecorderCardModel model;
  if (p.action) model.intent = p.action->intent;
  // The square is tested before the cross, so a cancel action gets the cross only while nothing is
  // being recorded or stopped. Any other action leaves the glyph at none.
  if (p.showsRecordingIndicator || p.isStopping) {
    model.glyph = RecorderCardModel::Glyph::stopSquare;
  } else if (p.action && p.action->intent == UserIntent(intent::CancelAdHocRecording{})) {
    model.glyph = RecorderCardModel::Glyph::cross;
  }
  model.enabled = p.action.has_value();
  model.opacity = model.enabled ? 1.0 : 0.5;
  model.accessibilityLabelKey = p.action ? p.action->titleKey : "action.startRecording";
  model.accessibilityHintKey = p.action ? p.action->hintKey : "dashboard.recordUnavailable";
  model.statusKey = p.statusKey;
  model.statusDotIsGreen = p.showsRecordingIndicator;
  model.hintKey = model.accessibilityHintKey;
  model.showsShortcut = p.action.has_value();
  model.clockTicks = p.showsRecordingIndicator;
  return model;
}

SourcesCardModel sourcesCardModel(const AppState& state, const AppPresentation& presentation) {
  SourcesCardModel model;
  auto row = [&](std::string symbol, std::string title, std::string description, TrackStatus status) {
    SourceRowModel r{std::move(symbol), std::move(title), std::move(description), std::nullopt, false};
    // Outside a recording the row keeps nullopt and false, so track health left in the state is
    // not displayed.
    if (presentation.menuBarIcon.showsRecordingIndicator) {
      r.trackStatusKey = std::string(trackValueKey(status));
      r.trackStatusIsHealthy = status == TrackStatus::healthy;
    }
    return r;
  };
  model.microphone = row("mic", "settings.microphonePermission.label", "dashboard.defaultMicrophone",
                         state.trackHealth.microphone);
  model.applicationAudio = row("speaker.wave.2", "settings.applicationAudioPermission.label", "dashboard.globalAudio",
                               state.trackHealth.system);
  return model;
}

}  // namespace lw
