#pragma once

// Inside the service-event transition: the families of events, each with its rules in its own
// .cpp, and the helpers they share. Visiting all 113 events in one file costs minutes of
// compilation, so each family visits only its own cases and the dispatcher picks the family by
// the event's case index.

#include <optional>
#include <utility>
#include <vector>

#include "state/AppEffect.h"
#include "state/AppState.h"
#include "state/ServiceEvent.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"

namespace lw::service_event {

template <class... Events>
struct EventFamily {};

using BootstrapEvents =
    EventFamily<event::BootstrapStarted, event::BootstrapDeadlineElapsed,
                event::ConnectionRestoredFor, event::ConnectionRestoreAbsentFor,
                event::ConnectionRestoreUnavailableFor, event::ConnectionRestoreAwaitsKeychainFor,
                event::ConnectionRevokedForBootstrap,
                event::AuthenticationRequiredForBootstrap, event::ConnectionRestored,
                event::ConnectionRestoreAbsent, event::ConnectionRestoreUnavailable,
                event::DeploymentConfigured, event::DeploymentConfiguredFor,
                event::DeploymentRestoredFor, event::DeploymentRejectedFor>;

using PairingEvents =
    EventFamily<event::PairingSucceededFor, event::PairingFailedFor, event::PairingDeadlineElapsed,
                event::PairingRetryRequiredFor, event::PairingCredentialPersistenceRetryRequiredFor,
                event::PairingSucceeded, event::PairingFailed, event::PairingCallbackUnusable>;

using DisconnectEvents =
    EventFamily<event::DisconnectSucceededFor, event::DisconnectFailedFor,
                event::DisconnectRevokedFor, event::DisconnectRetryRequiredFor,
                event::LocalDisconnectSucceededFor, event::LocalDisconnectFailedFor,
                event::DisconnectSucceeded, event::DisconnectFailed, event::DisconnectUnknown,
                event::ConnectionRevoked, event::AuthenticationRequired>;

using SystemStatusEvents =
    EventFamily<event::PermissionsResult, event::PermissionStatusChanged,
                event::PermissionStatusChangedFor, event::PermissionStatusChangedForBootstrap,
                event::SystemAudioCaptureStarted, event::NotificationAuthorizationChanged,
                event::NotificationAuthorizationChangedFor,
                event::NotificationAuthorizationChangedForBootstrap,
                event::StartAtLoginStatusChanged, event::StartAtLoginStatusChangedFor,
                event::StartAtLoginStatusChangedForBootstrap, event::UpdateAvailable,
                event::UpdateDownloaded, event::UpdateInstallable, event::UpdateManagedByIT>;

using RecordingStartEvents =
    EventFamily<event::AdHocRecordingRuntimePreparedFor, event::AdHocRecordingRuntimeUnavailableFor,
                event::AdHocRecordingStartedFor, event::AdHocRecordingPreparationFailedFor,
                event::ClaimSucceeded, event::ClaimFailed, event::RecordingStarted,
                event::RecordingStartFailed>;

using RecordingStopEvents =
    EventFamily<event::MicrophoneStopDelayElapsed, event::RecordingStopped,
                event::ClosedRecordingReadyForUpload, event::ClosedRecordingDiscarded,
                event::ClosedRecordingPolicyFailed>;

using SessionUploadEvents =
    EventFamily<event::UploadProgress, event::UploadSucceeded, event::UploadFailed,
                event::UploadAuthenticationRevoked, event::UploadAuthenticationRequired,
                event::FinalizationSucceeded, event::FinalizationFailed,
                event::FinalizationAuthenticationRevoked, event::FinalizationAuthenticationRequired>;

using BackgroundWorkEvents = EventFamily<
    event::UploadSucceededFor, event::UploadFailedFor, event::UploadAwaitsKeychainFor,
    event::UploadPreflightFailedFor,
    event::UploadAuthenticationRevokedFor, event::UploadAuthenticationRequiredFor,
    event::FinalizationSucceededFor, event::FinalizationFailedFor,
    event::FinalizationAuthenticationRevokedFor, event::FinalizationAuthenticationRequiredFor,
    event::ClosedRecordingDurationKnown, event::QueuedRecordingDiscarded,
    event::RecoveredClosedRecordings, event::ProtectedWorkChanged, event::BackupDeletionSucceeded,
    event::BackupDeletionFailed, event::AutomaticBackupCleanupSucceeded,
    event::FailedRecordingDeletionSucceeded, event::FailedRecordingDeletionFailed,
    event::RetainedRecordingServerStatus, event::ReprocessRequested, event::ReprocessRequestFailed,
    event::ReuploadCompleted, event::ReuploadFailed>;

using AssociatedCaptureEvents =
    EventFamily<event::AssociatedMeetingContextResolvedFor,
                event::AssociatedMeetingContextFailedFor, event::AssociatedRecordingStartedFor,
                event::AssociatedRecordingPreparationFailedFor,
                event::AssociatedCreateOutcomeUnknownFor, event::AssociatedHeartbeatFailedFor,
                event::AssociatedCancellationSucceededFor, event::AssociatedCancellationFailedFor,
                event::AssociatedCreateRecoveryBlocked, event::AssociatedLateCreateRecoveryBlocked,
                event::AssociatedLateCreateReconciliationStarted,
                event::AssociatedLateCreateReconciled,
                event::AssociatedLateCreateReconciliationFailed>;

// Handed whole to a shared step.
using SharedStepEvents =
    EventFamily<event::TrackDegraded, event::TrackFailed, event::UnknownExternalOutcome,
                event::ServiceUnavailable, event::MicrophoneActivityChanged>;

// One entry per family; each applies the rule of its event, which must be one of its own.
TransitionResult transitionOnBootstrapEvent(const AppState&, const ServiceEvent&,
                                            const TransitionContext&);
TransitionResult transitionOnPairingEvent(const AppState&, const ServiceEvent&,
                                          const TransitionContext&);
TransitionResult transitionOnDisconnectEvent(const AppState&, const ServiceEvent&,
                                             const TransitionContext&);
TransitionResult transitionOnSystemStatusEvent(const AppState&, const ServiceEvent&,
                                               const TransitionContext&);
TransitionResult transitionOnRecordingStartEvent(const AppState&, const ServiceEvent&,
                                                 const TransitionContext&);
TransitionResult transitionOnRecordingStopEvent(const AppState&, const ServiceEvent&,
                                                const TransitionContext&);
TransitionResult transitionOnSessionUploadEvent(const AppState&, const ServiceEvent&,
                                                const TransitionContext&);
TransitionResult transitionOnBackgroundWorkEvent(const AppState&, const ServiceEvent&,
                                                 const TransitionContext&);
TransitionResult transitionOnAssociatedCaptureEvent(const AppState&, const ServiceEvent&,
                                                    const TransitionContext&);

// Applies `rules` to the event, which must be one of the family's cases.
template <class First, class... Rest, class Rules>
TransitionResult visitFamily(EventFamily<First, Rest...>, const AppState& state,
                             const ServiceEvent& event, const Rules& rules) {
  if (const auto* payload = event.getIf<First>()) return rules(*payload);
  if constexpr (sizeof...(Rest) > 0) {
    return visitFamily(EventFamily<Rest...>{}, state, event, rules);
  } else {
    // The dispatcher never sends an event to a family that does not hold it.
    return TransitionResult::rejected(state, TransitionRejection::invalidTransition);
  }
}

// Shared by the family rules -------------------------------------------------------------------

inline TransitionResult rejected(const AppState& state) {
  return TransitionResult::rejected(state, TransitionRejection::invalidTransition);
}

// A match on an operation field: an absent field never matches.
inline bool holds(const OperationID& field, const Uuid& operation) {
  return field.has_value() && *field == operation;
}

// `first`, then the result's own effects.
inline TransitionResult withEffectsFirst(std::vector<AppEffect> first, TransitionResult result) {
  first.insert(first.end(), std::make_move_iterator(result.effects.begin()),
               std::make_move_iterator(result.effects.end()));
  result.effects = std::move(first);
  return result;
}

// A recording notification whose sound follows the user's preference.
AppEffect recordingNotification(RecordingNotificationKind kind, const AppState& state);

// A session whose recording or transfer is still running, so that its later answers must find it:
// a report about something else must not replace it with an action-required state.
bool sessionCarriesRecording(const SessionState& session);

// The session carries a recording, or asks to retry its finalization or upload.
bool sessionHoldsRecordingWork(const SessionState& session);

// An upload or finalization failed for authentication: the copy already holds the rule's own
// change; the connection loss runs on it, and an accepted result gets the failure notification.
TransitionResult afterAuthenticationLoss(const AppState& copy, const ServiceEvent& loss,
                                         const TransitionContext& context);

}  // namespace lw::service_event
