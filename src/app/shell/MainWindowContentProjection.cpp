#include "app/shell/MainWindowContentProjection.h"

#include <algorithm>

#include "records/DeploymentURL.h"

namespace lw {

bool settingsReachable(OnboardingState phase) {
  return phase != OnboardingState::checking && phase != OnboardingState::microphoneSetup;
}

MainWindowContentProjection MainWindowContentProjection::fromState(const AppState& state) {
  const AppPresentation presentation = AppPresentation::fromState(state);
  MainWindowContentProjection projection;
  projection.showsSetup = !settingsReachable(state.onboarding);
  if (state.deploymentURL) {
    try {
      // The canonical address always ends in "/".
      projection.meetingsURL = DeploymentURL::validate(*state.deploymentURL).value() + "meetings";
    } catch (const DeploymentURLValidationError&) {
    }
  }
  const auto critical = std::find_if(presentation.actions.begin(), presentation.actions.end(),
                                     [](const MenuActionPresentation& action) {
                                       return action.intent.is<intent::StopRecording>() ||
                                              action.intent.is<intent::RetryStop>() ||
                                              action.intent.is<intent::CancelAdHocRecording>();
                                     });
  if (critical != presentation.actions.end()) projection.criticalAction = *critical;
  projection.showsRecordingStatus = std::holds_alternative<session::Recording>(state.session) ||
                                    std::holds_alternative<session::Stopping>(state.session) ||
                                    std::holds_alternative<session::StopRecovery>(state.session);
  projection.showsQuitConfirmation = presentation.showsQuitConfirmation;
  projection.showsAssociatedConfirmation = presentation.associatedConfirmation.has_value();
  return projection;
}

}  // namespace lw
