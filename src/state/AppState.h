#pragma once

// The one value that describes everything the application knows at a given moment. Only the two
// transition functions compute a new one; everything else reads it.

#include <optional>
#include <string>

#include "state/MicrophoneActivity.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "state/AssociatedCaptureFlow.h"
#include "state/BackgroundUploadWork.h"
#include "state/NotificationKinds.h"
#include "state/OnboardingState.h"
#include "state/Permissions.h"
#include "state/RecordingAutomationPreferences.h"
#include "state/RecordingPromptState.h"
#include "state/SessionState.h"
#include "state/StartAtLoginStatus.h"
#include "state/StateEnumerations.h"

namespace lw {

// An operation id: identifies one pending request; its answers carry the same id.
using OperationID = std::optional<Uuid>;

struct AppState {
  ConnectionState connection = ConnectionState::unpaired;
  PermissionsState permissions = PermissionsState::unknown;
  SessionState session = session::Idle{};
  ProtectedWorkState protectedWork = ProtectedWorkState::none;
  BackgroundUploadRows backgroundUploads;
  // Recording ids whose deletion the user asked for and still has to confirm.
  std::optional<std::string> pendingBackupDeletionID;
  std::optional<std::string> pendingFailedRecordingDeletionID;
  UpdateState update = UpdateState::none;
  QuitState quit = QuitState::none;
  PermissionExplanationState permissionExplanation = PermissionExplanationState::hidden;
  DeploymentConnectPromptState deploymentConnectPrompt = DeploymentConnectPromptState::hidden;
  RecordingHealth trackHealth;
  // The configured deployment address in its canonical text form.
  std::optional<std::string> deploymentURL;
  PermissionStatus microphonePermission = PermissionStatus::notDetermined;
  PermissionStatus applicationAudioPermission = PermissionStatus::notDetermined;
  StartAtLoginStatus startAtLogin = StartAtLoginStatus::disabled;
  // True on a fresh installation until the first login-item registration is settled; persisted.
  bool initialLoginRegistrationPending = false;
  OnboardingState onboarding = OnboardingState::ready;
  bool onboardingSchemaIsCurrent = false;
  bool onboardingMicrophoneStatusLoaded = false;
  bool onboardingNotificationStatusLoaded = false;
  bool onboardingConnectionResolved = false;
  // The running onboarding bootstrap; the bootstrap deadline belongs to it.
  OperationID onboardingBootstrapOperation;
  NotificationAuthorizationState notificationAuthorization =
      NotificationAuthorizationState::notDetermined;
  OperationID notificationOperation;
  bool notificationAuthorizationDeferred = false;
  RecordingAutomationPreferences recordingAutomationPreferences;
  MicrophoneActivityState microphoneActivity = microphone_activity::Inactive{};
  std::optional<ContinuousInstant> microphoneActivityObservedAt;
  // The current cycle of microphone activity or recording; a new UUID starts a new cycle.
  std::optional<Uuid> microphoneActivityCycle;
  // The cycles in which the user declined the start prompt, or kept recording at the stop prompt.
  std::optional<Uuid> startPromptSuppressedCycle;
  std::optional<Uuid> stopPromptSuppressedCycle;
  RecordingPromptState recordingPrompt = prompt::None{};
  OperationID microphoneStopOperation;
  std::optional<LocalRecordingStartFailure> localRecordingStartFailure;
  std::optional<RecordingOrigin> recordingOrigin;
  OperationID microphoneTriggeredAdHocPreparationOperation;
  // Set while a microphone-triggered system-mix recording runs.
  std::optional<FixedSystemCaptureTarget> activeMicrophoneRecordingTarget;
  std::optional<WallDate> recordingStartedAt;
  OperationID bootstrapOperation;
  // The bootstrap's restore waits for the keyring to give the credential: the connection is not
  // known yet, and recording does not wait for it. Only while bootstrapOperation is set.
  bool connectionRestoreAwaitsKeychain = false;
  OperationID deploymentOperation;
  // When set, pairing begins once the deployment save with this id succeeds.
  OperationID connectAfterDeploymentOperation;
  OperationID pairingOperation;
  OperationID permissionOperation;
  OperationID startAtLoginOperation;
  // The current disconnect attempt.
  OperationID disconnectOperation;
  AdHocRecordingRuntimeCapability adHocRecordingRuntimeCapability =
      AdHocRecordingRuntimeCapability::unavailable;
  OperationID adHocRecordingRuntimePreparationOperation;
  AssociatedCaptureFlow associatedCapture = associated::Idle{};
  std::optional<AssociatedCaptureNotice> associatedCaptureNotice;
  // The disconnect request whose identity stays the same over retries.
  OperationID pendingDisconnectOperation;
  bool localDisconnectConfirmationRequired = false;

  // Compiled once, in AppState.cpp: the state is copied and compared in many files.
  AppState();
  AppState(const AppState&);
  AppState(AppState&&) noexcept;
  AppState& operator=(const AppState&);
  AppState& operator=(AppState&&) noexcept;
  ~AppState();
  bool operator==(const AppState&) const;

  // The session asks the user to retry pairing.
  bool awaitsPairingRetry() const;
  // A system-mix recording that microphone activity or an associated capture manages.
  bool isRecordingSystemMix() const;
  // An inactive observation 0 to 5 seconds old at `now`, inclusive; one stamped after `now`
  // does not count.
  bool microphoneWentQuietRecently(ContinuousInstant now) const;
};

}  // namespace lw
