// The application's own standing as the system reports it: capture permissions, notification
// authorization, the login item and updates. Most arrive as the answer to a request, as the
// bootstrap's first reading, or unsolicited.

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"
#include "state/Transitions.h"
#include "state/UserIntent.h"

namespace lw::service_event {

namespace {

// Stores a permission reading and derives the capture-permission flow from it.
void applyPermissionStatus(AppState& copy, const AppState& input, PermissionStatus microphone,
                           PermissionStatus applicationAudio) {
  // The microphone reading is stored as it comes; only the application audio reading is merged
  // with the earlier one.
  copy.microphonePermission = microphone;
  // A grant once seen is not lost to an undetermined reading; a denial still replaces it.
  const bool keepsGrant = input.applicationAudioPermission == PermissionStatus::granted &&
                          (applicationAudio == PermissionStatus::notDetermined ||
                           applicationAudio == PermissionStatus::granted);
  // With an earlier grant, notDetermined leaves granted in place, while denied or unavailable is
  // stored as read. Without an earlier grant, the new reading is stored whatever it is.
  copy.applicationAudioPermission = keepsGrant ? PermissionStatus::granted : applicationAudio;
  // The switch uses the merged audio value, so it has to follow the assignment above. For example,
  // a granted microphone with undetermined audio and no earlier grant gives
  // awaitingApplicationAudioEvidence, which allowsCapture() accepts; with an earlier grant the
  // same reading gives ready.
  switch (microphone) {
    case PermissionStatus::granted:
      copy.permissions = copy.applicationAudioPermission == PermissionStatus::granted
                             ? PermissionsState::ready
                             : PermissionsState::awaitingApplicationAudioEvidence;
      // The explanation is hidden once the microphone is granted; the other readings leave it as
      // it was.
      copy.permissionExplanation = PermissionExplanationState::hidden;
      break;
    case PermissionStatus::denied:
      copy.permissions = PermissionsState::denied;
      break;
    // Neither value settles the microphone, so the flow goes back to unknown even if application
    // audio is granted.
    case PermissionStatus::notDetermined:
    case PermissionStatus::unavailable:
      copy.permissions = PermissionsState::unknown;
      break;
  }
}

// Each overload decides on one event: it returns the old state with a rejection, or edits a copy
// and returns that. The members are references, so an object of this type must not outlive the
// call that built it.
struct SystemStatusRules {
  const AppState& s;
  const TransitionContext& context;

  TransitionResult changed(AppState copy) const {
    return TransitionResult::accepted(std::move(copy));
  }

  // Permissions --------------------------------------------------------------------------------

  TransitionResult operator()(const event::PermissionsResult& e) const {
    // A result of requesting or awaitingApplicationAudioEvidence does not end the request and is
    // refused. This event carries no operation id, so the requesting state is what guards against
    // a late result.
    const bool conclusive = e.permissions == PermissionsState::ready ||
                            e.permissions == PermissionsState::denied ||
                            e.permissions == PermissionsState::unknown;
    if (s.permissions != PermissionsState::requesting || !conclusive) return rejected(s);
    AppState copy = s;
    copy.permissionOperation.reset();
    copy.permissions = e.permissions;
    return changed(std::move(copy));
  }

  TransitionResult operator()(const event::PermissionStatusChangedFor& e) const {
    // Both conditions are needed: the id ties the answer to the open request, and the state shows
    // that the flow is still waiting for it.
    if (!holds(s.permissionOperation, e.operation) ||
        s.permissions != PermissionsState::requesting) {
      return rejected(s);
    }
    AppState copy = s;
    copy.permissionOperation.reset();
    // The old state is passed beside the copy so that an earlier audio grant can be kept. The
    // steps after this then work on a copy that already holds the new permissions.
    applyPermissionStatus(copy, s, e.microphone, e.applicationAudio);
    settleOnboardingAfterBootstrap(copy);
    promptAdHocStartIfAsked(copy, context);
    return changed(std::move(copy));
  }

  TransitionResult operator()(const event::PermissionStatusChanged& e) const {
    AppState copy = s;
    // With no request open, any reading is taken. With one open, notDetermined is rejected and the
    // request stays open, while granted or denied closes it.
    if (s.permissionOperation) {
      // While a request is open only a reading that settles the microphone is taken, and it
      // closes the request.
      const bool conclusive = e.microphone == PermissionStatus::granted ||
                              e.microphone == PermissionStatus::denied;
      if (s.permissions != PermissionsState::requesting || !conclusive) return rejected(s);
      copy.permissionOperation.reset();
    }
    applyPermissionStatus(copy, s, e.microphone, e.applicationAudio);
    settleOnboardingAfterBootstrap(copy);
    promptAdHocStartIfAsked(copy, context);
    return changed(std::move(copy));
  }

  TransitionResult operator()(const event::PermissionStatusChangedForBootstrap& e) const {
    // An open permission request takes precedence over the bootstrap's reading, since its own
    // answer will bring a newer one.
    if (!holds(s.onboardingBootstrapOperation, e.operation) || s.permissionOperation) {
      return rejected(s);
    }
    AppState copy = s;
    applyPermissionStatus(copy, s, e.microphone, e.applicationAudio);
    // The flag is set before the onboarding step runs, so that the step sees this reading as
    // loaded.
    copy.onboardingMicrophoneStatusLoaded = true;
    settleOnboardingAfterBootstrap(copy);
    return changed(std::move(copy));
  }

  // Capture that has started is taken as proof of the audio grant, so no reading is needed. With
  // the microphone already granted, awaitingApplicationAudioEvidence becomes ready.
  TransitionResult operator()(const event::SystemAudioCaptureStarted&) const {
    AppState copy = s;
    copy.applicationAudioPermission = PermissionStatus::granted;
    switch (s.microphonePermission) {
      case PermissionStatus::denied:
        copy.permissions = PermissionsState::denied;
        break;
      case PermissionStatus::granted:
        copy.permissions = PermissionsState::ready;
        break;
      case PermissionStatus::notDetermined:
      case PermissionStatus::unavailable:
        copy.permissions = PermissionsState::unknown;
        break;
    }
    return changed(std::move(copy));
  }

  // Notifications ------------------------------------------------------------------------------

  TransitionResult notificationStatus(AppState copy, NotificationAuthorizationState status) const {
    // All three notification events end here once their ids, if they have one, have been checked.
    // Any status counts as loaded, unavailable included.
    copy.notificationAuthorization = status;
    copy.onboardingNotificationStatusLoaded = true;
    settleOnboardingAfterBootstrap(copy);
    return changed(std::move(copy));
  }

  TransitionResult operator()(const event::NotificationAuthorizationChangedFor& e) const {
    if (!holds(s.notificationOperation, e.operation)) return rejected(s);
    AppState copy = s;
    copy.notificationOperation.reset();
    return notificationStatus(std::move(copy), e.authorization);
  }
  TransitionResult operator()(const event::NotificationAuthorizationChangedForBootstrap& e) const {
    // This rule does not clear the bootstrap operation itself, because the permission reading of
    // the same bootstrap is checked against the same id.
    if (!holds(s.onboardingBootstrapOperation, e.operation)) return rejected(s);
    return notificationStatus(s, e.authorization);
  }
  TransitionResult operator()(const event::NotificationAuthorizationChanged& e) const {
    // There is no id to check, so the status is stored in any state; an open notification request
    // stays open for its own answer.
    return notificationStatus(s, e.authorization);
  }

  // Start at login -----------------------------------------------------------------------------

  TransitionResult operator()(const event::StartAtLoginStatusChangedFor& e) const {
    if (!holds(s.startAtLoginOperation, e.operation)) return rejected(s);
    AppState copy = s;
    copy.startAtLoginOperation.reset();
    copy.startAtLogin = e.status;
    return changed(std::move(copy));
  }
  TransitionResult operator()(const event::StartAtLoginStatusChanged& e) const {
    // While a change is in progress, an unsolicited reading could show the old registration, so
    // the answer with the matching id is awaited instead.
    if (s.startAtLoginOperation) return rejected(s);
    AppState copy = s;
    copy.startAtLogin = e.status;
    return changed(std::move(copy));
  }
  TransitionResult operator()(const event::StartAtLoginStatusChangedForBootstrap& e) const {
    // The id is checked against bootstrapOperation, not the onboarding bootstrap used by the
    // permission and notification rules.
    if (!holds(s.bootstrapOperation, e.operation) || s.startAtLoginOperation) return rejected(s);
    AppState copy = s;
    copy.startAtLogin = e.status;
    if (!s.initialLoginRegistrationPending) return changed(std::move(copy));
    // The flag is cleared whatever the status, so the first registration is tried at most once
    // from this state. An enabled or requiresApproval reading is just stored; disabled goes on to
    // the intent below, whose transition sees the cleared flag.
    copy.initialLoginRegistrationPending = false;
    if (e.status != StartAtLoginStatus::disabled) return changed(std::move(copy));
    // First run: register the login item, as if the user had switched it on.
    return transitionOnUserIntent(copy, intent::SetStartAtLogin{true}, context);
  }

  // Updates ------------------------------------------------------------------------------------

  TransitionResult updated(UpdateState update) const {
    AppState copy = s;
    copy.update = update;
    return changed(std::move(copy));
  }
  // This is accepted from any update state, so a deferred update can become available again.
  TransitionResult operator()(const event::UpdateAvailable&) const {
    return updated(UpdateState::available);
  }
  TransitionResult operator()(const event::UpdateDownloaded&) const {
    // Progress follows a fixed order, available, downloaded, installable. A download that finishes
    // after the update was deferred is rejected and leaves it deferred.
    if (s.update != UpdateState::available) return rejected(s);
    return updated(UpdateState::downloaded);
  }
  TransitionResult operator()(const event::UpdateInstallable&) const {
    if (s.update != UpdateState::downloaded) return rejected(s);
    return updated(UpdateState::installable);
  }
  TransitionResult operator()(const event::UpdateManagedByIT&) const {
    return updated(UpdateState::managedByIT);
  }
};

}  // namespace

// The event is dispatched by its family to a rules object that lives for this call alone.
TransitionResult transitionOnSystemStatusEvent(const AppState& state, const ServiceEvent& event,
                                               const TransitionContext& context) {
  return visitFamily(SystemStatusEvents{}, state, event, SystemStatusRules{state, context});
}

}  // namespace lw::service_event
