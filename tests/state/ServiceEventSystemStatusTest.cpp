// The application's standing as the system reports it: permissions, notification authorization,
// the login item and updates.

#include <gtest/gtest.h>

#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;

// Operation ids held before an event lie at 850 and above, while numberedContext hands out fresh
// ones from numberedUuid(1), so an expected id shows at once whether it was kept or newly issued.
const Uuid kSystemStatusOperation = numberedUuid(850);
constexpr auto granted = PermissionStatus::granted;
constexpr auto denied = PermissionStatus::denied;
constexpr auto notDetermined = PermissionStatus::notDetermined;

// The phase and the operation id are set together, because an open request has both and an answer
// that ends it must clear both.
AppState requesting() {
  AppState s;
  s.permissions = PermissionsState::requesting;
  s.permissionOperation = kSystemStatusOperation;
  return s;
}

TEST(ServiceEventSystemStatusTest, PermissionReadings) {
  // While a request is open, only a reading that settles the microphone is taken, and it ends
  // the request.
  EXPECT_EQ(onEvent(requesting(), event::PermissionStatusChanged{notDetermined, granted}),
            refused(requesting()));
  // This reading names no operation, yet it closes the request: with the microphone granted there
  // is an answer, so the phase and the id go together.
  const TransitionResult settled =
      onEvent(requesting(), event::PermissionStatusChanged{granted, granted});
  EXPECT_EQ(settled.state.permissions, PermissionsState::ready);
  EXPECT_EQ(settled.state.permissionOperation, std::nullopt);

  // The answer names the operation. The microphone is granted but application audio is still
  // undetermined, so the request ends without reaching ready and waits for evidence instead.
  const TransitionResult answered =
      onEvent(requesting(), event::PermissionStatusChangedFor{kSystemStatusOperation, granted, notDetermined});
  EXPECT_EQ(answered.state.permissions, PermissionsState::awaitingApplicationAudioEvidence);
  EXPECT_EQ(answered.state.permissionOperation, std::nullopt);

  // A grant of application audio survives an undetermined reading, not a denial.
  AppState grantedAudio;
  // The remembered grant is the only difference from the answer above: the same granted and
  // notDetermined pair now gives ready.
  grantedAudio.applicationAudioPermission = granted;
  EXPECT_EQ(onEvent(grantedAudio, event::PermissionStatusChanged{granted, notDetermined})
                .state.permissions,
            PermissionsState::ready);
  // A denial is a definite answer, so it overwrites the stored grant.
  EXPECT_EQ(onEvent(grantedAudio, event::PermissionStatusChanged{granted, denied})
                .state.applicationAudioPermission,
            denied);
  // The microphone outranks application audio: when it is unavailable the whole stays unknown, and
  // when it is denied the whole is denied, although audio is granted both times.
  EXPECT_EQ(onEvent(AppState{}, event::PermissionStatusChanged{PermissionStatus::unavailable,
                                                               granted})
                .state.permissions,
            PermissionsState::unknown);
  EXPECT_EQ(onEvent(AppState{}, event::PermissionStatusChanged{denied, granted}).state.permissions,
            PermissionsState::denied);

  // A result without an operation id can end the request by a denial, but not by
  // awaitingApplicationAudioEvidence, which is refused while the request is open.
  EXPECT_EQ(onEvent(requesting(), event::PermissionsResult{PermissionsState::denied}).state.permissions,
            PermissionsState::denied);
  EXPECT_EQ(onEvent(requesting(), event::PermissionsResult{PermissionsState::awaitingApplicationAudioEvidence}),
            refused(requesting()));

  // A capture that has started proves the application audio grant. It says nothing of the
  // microphone, so the overall phase stays unknown.
  const TransitionResult capturing = onEvent(AppState{}, event::SystemAudioCaptureStarted{});
  EXPECT_EQ(capturing.state.applicationAudioPermission, granted);
  EXPECT_EQ(capturing.state.permissions, PermissionsState::unknown);
}

TEST(ServiceEventSystemStatusTest, GrantedPermissionAsksAboutAnOfferedRecording) {
  // The candidate is already in the session while the permission request is open, so the grant has
  // something to act on.
  AppState offered = requesting();
  offered.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  offered.session = session::AdHocCandidate{};
  const TransitionResult r =
      onEvent(offered, event::PermissionStatusChangedFor{kSystemStatusOperation, granted, granted});
  // One event both settles the permissions and moves the candidate on to confirming. The prompt
  // takes the first fresh id of the context, numberedUuid(1), not the id of the permission
  // request.
  EXPECT_EQ(r.state.session, SessionState{session::AdHocConfirming{}});
  EXPECT_EQ(r.state.recordingPrompt,
            RecordingPromptState{prompt::ConfirmManualStart{numberedUuid(1)}});
}

TEST(ServiceEventSystemStatusTest, NotificationAuthorizationSettlesOnboarding) {
  // Everything onboarding waits for is in place except the notification reading, so that reading
  // alone can move it from checking to ready. Two operations are open: 850 for the bootstrap and
  // 851 for the user.
  AppState s;
  s.onboarding = OnboardingState::checking;
  s.onboardingMicrophoneStatusLoaded = true;
  s.onboardingConnectionResolved = true;
  s.microphonePermission = granted;
  s.onboardingBootstrapOperation = kSystemStatusOperation;
  s.notificationOperation = numberedUuid(851);

  // The bootstrap's reading is taken even while the user's own request is open.
  const TransitionResult r = onEvent(s, event::NotificationAuthorizationChangedForBootstrap{
                                            kSystemStatusOperation, NotificationAuthorizationState::denied});
  EXPECT_EQ(r.state.notificationAuthorization, NotificationAuthorizationState::denied);
  EXPECT_EQ(r.state.onboarding, OnboardingState::ready);
  EXPECT_EQ(r.state.onboardingBootstrapOperation, std::nullopt);
  // The bootstrap's answer releases its own id only; the user's request still waits for its own
  // answer.
  EXPECT_EQ(r.state.notificationOperation, numberedUuid(851));

  // This starts from s again, not from r, so the user's answer is tested with both operations
  // open.
  const TransitionResult own = onEvent(
      s, event::NotificationAuthorizationChangedFor{numberedUuid(851),
                                                    NotificationAuthorizationState::authorized});
  EXPECT_EQ(own.state.notificationOperation, std::nullopt);
  EXPECT_EQ(own.state.notificationAuthorization, NotificationAuthorizationState::authorized);
}

TEST(ServiceEventSystemStatusTest, LoginItemAndUpdates) {
  AppState asked;
  asked.startAtLoginOperation = kSystemStatusOperation;
  // A status that names no operation is refused while the user's request is open; the answer
  // carrying the id is taken and releases it.
  EXPECT_EQ(onEvent(asked, event::StartAtLoginStatusChanged{StartAtLoginStatus::enabled}),
            refused(asked));
  const TransitionResult answered =
      onEvent(asked, event::StartAtLoginStatusChangedFor{kSystemStatusOperation, StartAtLoginStatus::requiresApproval});
  EXPECT_EQ(answered.state.startAtLogin, StartAtLoginStatus::requiresApproval);
  EXPECT_EQ(answered.state.startAtLoginOperation, std::nullopt);

  AppState bootstrapping;
  bootstrapping.bootstrapOperation = kSystemStatusOperation;
  bootstrapping.startAtLogin = StartAtLoginStatus::enabled;
  // Not a first run: the status is only stored.
  AppState stored = bootstrapping;
  // Comparing the whole result also shows that bootstrapOperation is kept and that no effect is
  // sent.
  stored.startAtLogin = StartAtLoginStatus::disabled;
  EXPECT_EQ(onEvent(bootstrapping,
                    event::StartAtLoginStatusChangedForBootstrap{kSystemStatusOperation, StartAtLoginStatus::disabled}),
            TransitionResult::accepted(stored));
  // Here the user's open request wins and the bootstrap's status is refused, unlike the
  // notification reading, which is taken in the same situation.
  bootstrapping.startAtLoginOperation = numberedUuid(851);
  EXPECT_EQ(onEvent(bootstrapping,
                    event::StartAtLoginStatusChangedForBootstrap{kSystemStatusOperation, StartAtLoginStatus::enabled}),
            refused(bootstrapping));

  // An update becomes installable only by way of downloaded: available to installable is refused,
  // available to downloaded to installable is accepted.
  const AppState available = onEvent(AppState{}, event::UpdateAvailable{}).state;
  EXPECT_EQ(onEvent(available, event::UpdateInstallable{}), refused(available));
  const AppState downloaded = onEvent(available, event::UpdateDownloaded{}).state;
  EXPECT_EQ(onEvent(downloaded, event::UpdateInstallable{}).state.update, UpdateState::installable);
  EXPECT_EQ(onEvent(AppState{}, event::UpdateManagedByIT{}).state.update, UpdateState::managedByIT);
}

// On the first run the bootstrap registers the login item as the user's own switch would.
TEST(ServiceEventSystemStatusTest, FirstRunRegistersTheLoginItem) {
  AppState firstRun;
  firstRun.bootstrapOperation = kSystemStatusOperation;
  // This flag is what tells a first run from the plain bootstrap case in the test above, where the
  // same disabled status is only stored.
  firstRun.initialLoginRegistrationPending = true;

  const TransitionResult r = onEvent(
      firstRun, event::StartAtLoginStatusChangedForBootstrap{kSystemStatusOperation, StartAtLoginStatus::disabled});
  // The id stored in the state and the id sent with the effect must be the same, so that the
  // answer can later be matched to the request. The bootstrap operation stays open.
  AppState expected = firstRun;
  expected.initialLoginRegistrationPending = false;
  expected.startAtLoginOperation = numberedUuid(1);
  EXPECT_EQ(r, TransitionResult::accepted(
                   expected, {effect::SetStartAtLoginFor{numberedUuid(1), true}}));

  // Already registered, or waiting for approval: only the flag drops.
  const TransitionResult enabled = onEvent(
      firstRun, event::StartAtLoginStatusChangedForBootstrap{kSystemStatusOperation, StartAtLoginStatus::enabled});
  EXPECT_FALSE(enabled.state.initialLoginRegistrationPending);
  EXPECT_TRUE(enabled.effects.empty());
}

}  // namespace
}  // namespace lw
