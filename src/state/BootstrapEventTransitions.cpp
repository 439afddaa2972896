// Start-up: the bootstrap's restore of connection and deployment address, its deadline, and the
// answers to saving a deployment address.

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

struct BootstrapRules {
  const AppState& s;
  const TransitionContext& context;

  // The connection is known: onboarding may settle, and uploads and the ad-hoc runtime resume.
  TransitionResult resolveConnection(AppState copy) const {
    copy.onboardingConnectionResolved = true;
    settleOnboardingAfterBootstrap(copy);
    return resumeUploadsAndPrepareAdHocRuntime(copy, context);
  }

  // The restore answered: the bootstrap's connection part is over.
  TransitionResult restoreAnswered(ConnectionState connection) const {
    AppState copy = s;
    copy.bootstrapOperation.reset();
    copy.connection = connection;
    return resolveConnection(std::move(copy));
  }

  TransitionResult operator()(const event::BootstrapStarted& e) const {
    if (s.bootstrapOperation) return rejected(s);
    AppState copy = s;
    copy.bootstrapOperation = e.operation;
    copy.onboardingBootstrapOperation = e.operation;
    copy.onboarding = OnboardingState::checking;
    copy.onboardingMicrophoneStatusLoaded = false;
    copy.onboardingNotificationStatusLoaded = false;
    copy.onboardingConnectionResolved = false;
    return TransitionResult::accepted(std::move(copy),
                                      {effect::ScheduleBootstrapDeadline{e.operation}});
  }

  TransitionResult operator()(const event::BootstrapDeadlineElapsed& e) const {
    if (!holds(s.onboardingBootstrapOperation, e.operation)) return rejected(s);
    // A restore that waits for the keyring is no restore that hangs: it stays open, so that the
    // keyring's answer still connects.
    const bool restoreStillOpen =
        holds(s.bootstrapOperation, e.operation) && !s.connectionRestoreAwaitsKeychain;
    AppState copy = s;
    if (!s.connectionRestoreAwaitsKeychain) copy.bootstrapOperation.reset();
    copy.onboardingBootstrapOperation.reset();
    copy.onboardingMicrophoneStatusLoaded = true;
    copy.onboardingNotificationStatusLoaded = true;
    copy.onboardingConnectionResolved = true;
    settleOnboardingAfterBootstrap(copy);
    TransitionResult resumed = resumeUploadsAndPrepareAdHocRuntime(copy, context);
    if (!restoreStillOpen) return resumed;
    return withEffectsFirst({effect::CancelBootstrapFor{e.operation}}, std::move(resumed));
  }

  TransitionResult operator()(const event::ConnectionRestoredFor& e) const {
    if (!holds(s.bootstrapOperation, e.operation) || s.connection != ConnectionState::unpaired) {
      return rejected(s);
    }
    // The address comes only from the deployment events.
    return restoreAnswered(ConnectionState::paired);
  }
  TransitionResult operator()(const event::ConnectionRestoreAbsentFor& e) const {
    if (!holds(s.bootstrapOperation, e.operation)) return rejected(s);
    return restoreAnswered(s.connection);
  }
  TransitionResult operator()(const event::ConnectionRestoreUnavailableFor& e) const {
    if (!holds(s.bootstrapOperation, e.operation)) return rejected(s);
    return restoreAnswered(s.connection);
  }
  TransitionResult operator()(const event::ConnectionRestoreAwaitsKeychainFor& e) const {
    if (!holds(s.bootstrapOperation, e.operation) || s.connection != ConnectionState::unpaired ||
        s.connectionRestoreAwaitsKeychain) {
      return rejected(s);
    }
    // The connection stays unknown until the keyring answers; nothing else waits for it.
    AppState copy = s;
    copy.connectionRestoreAwaitsKeychain = true;
    return resolveConnection(std::move(copy));
  }
  TransitionResult operator()(const event::ConnectionRevokedForBootstrap& e) const {
    if (!holds(s.bootstrapOperation, e.operation) || s.connection != ConnectionState::unpaired) {
      return rejected(s);
    }
    return restoreAnswered(ConnectionState::revoked);
  }
  TransitionResult operator()(const event::AuthenticationRequiredForBootstrap& e) const {
    if (!holds(s.bootstrapOperation, e.operation) || s.connection != ConnectionState::unpaired) {
      return rejected(s);
    }
    return restoreAnswered(ConnectionState::authRequired);
  }

  TransitionResult operator()(const event::ConnectionRestored&) const {
    if (s.connection != ConnectionState::unpaired) return rejected(s);
    AppState copy = s;
    copy.connection = ConnectionState::paired;
    return resolveConnection(std::move(copy));
  }
  TransitionResult operator()(const event::ConnectionRestoreAbsent&) const {
    if (s.connection != ConnectionState::unpaired) return rejected(s);
    return TransitionResult::accepted(s);
  }
  TransitionResult operator()(const event::ConnectionRestoreUnavailable&) const {
    if (s.connection != ConnectionState::unpaired) return rejected(s);
    AppState copy = s;
    copy.session = session::ActionRequired{ActionRequiredReason::serviceUnavailable};
    return TransitionResult::accepted(std::move(copy));
  }

  TransitionResult operator()(const event::DeploymentRestoredFor& e) const {
    // An address being saved wins over the restored one.
    if (!holds(s.bootstrapOperation, e.operation) || s.deploymentOperation) return rejected(s);
    AppState copy = s;
    copy.deploymentURL = e.deploymentURL;
    return TransitionResult::accepted(std::move(copy));
  }
  TransitionResult operator()(const event::DeploymentConfigured& e) const {
    if (s.deploymentOperation) return rejected(s);
    AppState copy = s;
    copy.deploymentURL = e.deploymentURL;
    return TransitionResult::accepted(std::move(copy));
  }

  TransitionResult operator()(const event::DeploymentConfiguredFor& e) const {
    if (!holds(s.deploymentOperation, e.operation)) return rejected(s);
    AppState copy = s;
    copy.deploymentOperation.reset();
    copy.deploymentURL = e.deploymentURL;
    if (!holds(s.connectAfterDeploymentOperation, e.operation)) {
      return TransitionResult::accepted(std::move(copy));
    }
    // The user asked to connect once the address is saved.
    const Uuid pairing = context.newUuid();
    copy.connectAfterDeploymentOperation.reset();
    copy.deploymentConnectPrompt = DeploymentConnectPromptState::hidden;
    copy.connection = ConnectionState::pairing;
    copy.pairingOperation = pairing;
    return TransitionResult::accepted(
        std::move(copy), {effect::BeginPairingFor{pairing}, effect::SchedulePairingDeadline{pairing}});
  }

  TransitionResult operator()(const event::DeploymentRejectedFor& e) const {
    if (!holds(s.deploymentOperation, e.operation)) return rejected(s);
    AppState copy = s;
    copy.deploymentOperation.reset();
    if (holds(s.connectAfterDeploymentOperation, e.operation)) {
      copy.connectAfterDeploymentOperation.reset();
      copy.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
    } else if (!sessionCarriesRecording(s.session)) {
      // An address can be saved while a local recording runs; the refusal must not take the
      // place of that recording in the session, or it could no longer be stopped.
      copy.session = session::ActionRequired{ActionRequiredReason::deploymentInvalid};
    }
    return TransitionResult::accepted(std::move(copy));
  }
};

}  // namespace

TransitionResult transitionOnBootstrapEvent(const AppState& state, const ServiceEvent& event,
                                            const TransitionContext& context) {
  return visitFamily(BootstrapEvents{}, state, event, BootstrapRules{state, context});
}

}  // namespace lw::service_event
