/*
 * Defines the closed set of reports that move the application state: small value structs, listed
 * in one variant and wrapped as ServiceEvent. A transition function receives an event with the
 * current state and either rejects it or returns a changed copy with effects to run. The structs
 * check nothing themselves; the receiver compares an operation id with the one held in the state,
 * finds a background row by recording id, or judges a case without either against the current
 * session. A new case needs its struct, an entry in the variant and a new count in the assertion
 * at the end.
 */
#pragma once

// What the services, the coordinator's deadlines, the microphone monitor and the launch recovery
// report back. Cases whose names end in "For" (or "ForBootstrap") carry the operation id of the
// request they answer; the others report on the one current recording, connection or setting. An
// `unknown` flag is true when the service cannot tell whether the request took effect.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "association/MeetingContext.h"
#include "state/MicrophoneActivity.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "records/CaptureGapReason.h"
#include "state/ActionRequiredReason.h"
#include "state/AssociatedCaptureFlow.h"
#include "state/BackgroundUploadWork.h"
#include "state/NotificationKinds.h"
#include "state/OneOf.h"
#include "state/Permissions.h"
#include "state/StartAtLoginStatus.h"
#include "state/StateEnumerations.h"

namespace lw {

// The operation whose outcome is uncertain.
enum class UnknownOperation {
  // First, so it has the value zero: an UnknownExternalOutcome built without an operation says
  // idle.
  idle,
  pairing,
  permissions,
  claim,
  recordingStart,
  recordingStop,
  finalization,
  upload,
  disconnect,
};

// The operation for which no service exists or the service refused.
enum class UnavailableOperation {
  // This enum has no neutral value: a ServiceUnavailable built without an operation says pairing,
  // so producers must set the field.
  pairing,
  permissions,
  claim,
  // One value covers starting and stopping, which the enum above keeps apart.
  recording,
  finalization,
  upload,
  update,
  disconnect,
};

namespace event {
// Capture and the foreground recording: about the one recording of the session.
struct PermissionsResult {
  PermissionsState permissions{};
  // The defaulted comparison covers every member, here and in the structs below. A field added
  // later takes part by itself, but its type must be comparable too.
  bool operator==(const PermissionsResult&) const = default;
};
struct TrackDegraded {
  // The braces give the enumerator with value zero instead of an indeterminate one when the
  // producer leaves the track out.
  AudioTrack track{};
  bool operator==(const TrackDegraded&) const = default;
};
struct TrackFailed {
  AudioTrack track{};
  // Why the track ended, for the log; the transitions do not look at it.
  CaptureGapReason reason = CaptureGapReason::unknown;
  // The reason counts here even though the transitions ignore it: two failures of the same track
  // with different reasons are unequal.
  bool operator==(const TrackFailed&) const = default;
};
// Carries no id, so the session alone decides: it is accepted only while a claim is requested, and
// then approves the claim and issues BeginRecording for its candidate.
struct ClaimSucceeded {
  bool operator==(const ClaimSucceeded&) const = default;
};
// Accepted in the same requested state as the success; the session then asks for action with the
// reason claimFailed.
struct ClaimFailed {
  bool operator==(const ClaimFailed&) const = default;
};
// Completes the claim path and is rejected unless the claim is approved. A local start is reported
// by AdHocRecordingStartedFor instead, which sets another origin and also sends a notification.
struct RecordingStarted {
  bool operator==(const RecordingStarted&) const = default;
};
struct RecordingStartFailed {
  // When the start failed because no track could start: the reason of the first that failed,
  // for the log.
  std::optional<CaptureGapReason> trackFailure{};
  bool operator==(const RecordingStartFailed&) const = default;
};
struct SystemAudioCaptureStarted {
  bool operator==(const SystemAudioCaptureStarted&) const = default;
};
// Accepted only while the session is Stopping. It leads to Uploading at 0 percent, or to
// ActionRequired when an associated capture's cancellation was asked for. Either way the session
// has left Stopping, so a ClosedRecording answer arriving afterwards is rejected.
struct RecordingStopped {
  bool operator==(const RecordingStopped&) const = default;
};
struct UploadProgress {
  // The type sets no bounds on the value; the session starts at 0 when a stopped recording is
  // handed to the upload.
  std::int64_t percent{};
  bool operator==(const UploadProgress&) const = default;
};
// The foreground outcomes have no recording id. Background rows need one, hence the separate cases
// ending in "For" below.
struct UploadSucceeded {
  bool operator==(const UploadSucceeded&) const = default;
};
// The reason codes of upload and finalization failures are for the log, snake_case, never a
// secret; the transitions do not look at them. Braced, so that answers without one need not
// name it.
struct UploadFailed {
  std::string reasonCode{};
  bool operator==(const UploadFailed&) const = default;
};
// Revoked and required carry the same data, here and in the other pairs below, so only the type of
// the case tells the receiver which one happened.
struct UploadAuthenticationRevoked {
  bool operator==(const UploadAuthenticationRevoked&) const = default;
};
struct UploadAuthenticationRequired {
  bool operator==(const UploadAuthenticationRequired&) const = default;
};
struct FinalizationSucceeded {
  bool operator==(const FinalizationSucceeded&) const = default;
};
struct FinalizationFailed {
  std::string reasonCode{};
  bool operator==(const FinalizationFailed&) const = default;
};
struct FinalizationAuthenticationRevoked {
  bool operator==(const FinalizationAuthenticationRevoked&) const = default;
};
struct FinalizationAuthenticationRequired {
  bool operator==(const FinalizationAuthenticationRequired&) const = default;
};

// Closed recordings and background work; reason codes are snake_case.
struct ClosedRecordingReadyForUpload {
  // An empty id is rejected, as is any session other than Stopping. With no row yet, a paired
  // connection and automatic uploads, the recording gets a row in phase uploading and
  // UploadClosedRecording is issued; otherwise the new row waits as uploadPending. An existing row
  // starts uploading only from uploadPending. During a safe quit no row is added and the
  // application terminates.
  std::string recordingID;
  bool operator==(const ClosedRecordingReadyForUpload&) const = default;
};
// Ends the stop like the case above, but removes the rows with this id and adds none.
struct ClosedRecordingDiscarded {
  std::string recordingID;
  bool operator==(const ClosedRecordingDiscarded&) const = default;
};
// The recording stays visible as a blocked row: an existing row changes to recoveryBlocked with
// the code local_cleanup_failed, and a missing one is added that way unless a safe quit is ending
// the application.
struct ClosedRecordingPolicyFailed {
  std::string recordingID;
  bool operator==(const ClosedRecordingPolicyFailed&) const = default;
};
// Not interchangeable with ClosedRecordingDiscarded, which also ends the foreground stop and is
// rejected when none is under way.
struct QueuedRecordingDiscarded {
  std::string recordingID;
  bool operator==(const QueuedRecordingDiscarded&) const = default;
};
// The closing events carry no duration and the row they add is given none, so the length has a
// report of its own.
struct ClosedRecordingDurationKnown {
  std::string recordingID;
  // Whole seconds; zero when the producer leaves it out, which cannot be told from a recording of
  // length zero.
  std::int64_t durationSeconds{};
  bool operator==(const ClosedRecordingDurationKnown&) const = default;
};
// Names its recording because the state holds a collection of background rows, and the answer may
// concern a different recording from the one in the session.
struct UploadSucceededFor {
  std::string recordingID;
  bool operator==(const UploadSucceededFor&) const = default;
};
struct UploadFailedFor {
  std::string recordingID;
  std::string reasonCode{};
  bool operator==(const UploadFailedFor&) const = default;
};
// The run could not read a part because the keyring did not answer: the recording waits for it,
// which is no failure.
struct UploadAwaitsKeychainFor {
  std::string recordingID;
  bool operator==(const UploadAwaitsKeychainFor&) const = default;
};
struct UploadPreflightFailedFor {
  std::string recordingID;
  // Has no braces, unlike the code in UploadFailedFor, so producers are expected to name one. An
  // omitted code still compiles to an empty string, though compilers may warn about it.
  std::string reasonCode;
  bool operator==(const UploadPreflightFailedFor&) const = default;
};
struct UploadAuthenticationRevokedFor {
  std::string recordingID;
  bool operator==(const UploadAuthenticationRevokedFor&) const = default;
};
struct UploadAuthenticationRequiredFor {
  std::string recordingID;
  bool operator==(const UploadAuthenticationRequiredFor&) const = default;
};
struct FinalizationSucceededFor {
  std::string recordingID;
  bool operator==(const FinalizationSucceededFor&) const = default;
};
struct FinalizationFailedFor {
  std::string recordingID;
  std::string reasonCode{};
  bool operator==(const FinalizationFailedFor&) const = default;
};
struct FinalizationAuthenticationRevokedFor {
  std::string recordingID;
  bool operator==(const FinalizationAuthenticationRevokedFor&) const = default;
};
struct FinalizationAuthenticationRequiredFor {
  std::string recordingID;
  bool operator==(const FinalizationAuthenticationRequiredFor&) const = default;
};
// The start and the end of a recording set the state to protected_ on their own; this case reports
// the value from outside those transitions.
struct ProtectedWorkChanged {
  ProtectedWorkState protectedWork{};
  bool operator==(const ProtectedWorkChanged&) const = default;
};
struct RecoveredClosedRecordings {
  // Holds a whole collection instead of one id, so a single event can bring in everything the
  // recovery found.
  BackgroundUploadRows rows;
  bool operator==(const RecoveredClosedRecordings&) const = default;
};
struct BackupDeletionSucceeded {
  std::string recordingID;
  bool operator==(const BackupDeletionSucceeded&) const = default;
};
struct BackupDeletionFailed {
  std::string recordingID;
  bool operator==(const BackupDeletionFailed&) const = default;
};
// Has no failing counterpart, unlike the backup deletion above: no case reports a cleanup that did
// not succeed.
struct AutomaticBackupCleanupSucceeded {
  std::string recordingID;
  bool operator==(const AutomaticBackupCleanupSucceeded&) const = default;
};
struct FailedRecordingDeletionSucceeded {
  std::string recordingID;
  bool operator==(const FailedRecordingDeletionSucceeded&) const = default;
};
struct FailedRecordingDeletionFailed {
  std::string recordingID;
  std::string reasonCode;
  bool operator==(const FailedRecordingDeletionFailed&) const = default;
};
struct RetainedRecordingServerStatus {
  std::string recordingID;
  // Text instead of an enumeration, so a value unknown to this program can still be carried. An
  // absent value and an empty string are different and compare unequal.
  std::optional<std::string> processingState;
  std::optional<std::string> sourceAvailability;
  // Both flags default to false, so an answer that does not set them permits neither action.
  bool canReprocess{};
  bool canReupload{};
  bool operator==(const RetainedRecordingServerStatus&) const = default;
};
struct ReprocessRequested {
  std::string recordingID;
  bool operator==(const ReprocessRequested&) const = default;
};
struct ReprocessRequestFailed {
  std::string recordingID;
  std::string reasonCode;
  bool operator==(const ReprocessRequestFailed&) const = default;
};
struct ReuploadCompleted {
  std::string recordingID;
  bool operator==(const ReuploadCompleted&) const = default;
};
struct ReuploadFailed {
  std::string recordingID;
  std::string reasonCode;
  bool operator==(const ReuploadFailed&) const = default;
};

// Generic outcomes.
struct UnknownExternalOutcome {
  UnknownOperation operation{};
  bool operator==(const UnknownExternalOutcome&) const = default;
};
struct ServiceUnavailable {
  UnavailableOperation operation{};
  bool operator==(const ServiceUnavailable&) const = default;
};

// Bootstrap, deployment and connection.
struct BootstrapStarted {
  // A fresh id for each bootstrap lets answers to an earlier one be told from answers to the
  // current one.
  Uuid operation;
  bool operator==(const BootstrapStarted&) const = default;
};
// A deadline names the operation it guards, so the receiver can recognise one that fires after
// that operation has ended.
struct BootstrapDeadlineElapsed {
  Uuid operation;
  bool operator==(const BootstrapDeadlineElapsed&) const = default;
};
struct DeploymentConfigured {
  std::string deploymentURL;
  bool operator==(const DeploymentConfigured&) const = default;
};
struct DeploymentConfiguredFor {
  Uuid operation;
  std::string deploymentURL;
  bool operator==(const DeploymentConfiguredFor&) const = default;
};
// Has the same fields as DeploymentConfiguredFor; the separate type is what keeps a restored
// address apart from a newly configured one.
struct DeploymentRestoredFor {
  Uuid operation;
  std::string deploymentURL;
  bool operator==(const DeploymentRestoredFor&) const = default;
};
// Carries no address, so a receiver that wants to show the refused one must have kept it with the
// operation.
struct DeploymentRejectedFor {
  Uuid operation;
  bool operator==(const DeploymentRejectedFor&) const = default;
};
struct ConnectionRestoredFor {
  Uuid operation;
  std::string deploymentURL;
  bool operator==(const ConnectionRestoredFor&) const = default;
};
// Absent and unavailable are separate answers: having nothing to restore is not the same as being
// unable to find out.
struct ConnectionRestoreAbsentFor {
  Uuid operation;
  bool operator==(const ConnectionRestoreAbsentFor&) const = default;
};
struct ConnectionRestoreUnavailableFor {
  Uuid operation;
  bool operator==(const ConnectionRestoreUnavailableFor&) const = default;
};
// The restore's credential waits for the keyring to answer; the restore goes on and answers later.
struct ConnectionRestoreAwaitsKeychainFor {
  Uuid operation;
  bool operator==(const ConnectionRestoreAwaitsKeychainFor&) const = default;
};
// The bootstrap cases repeat outcomes that also exist without an id. As types of their own they
// can be handled differently by a visitor, which selects by type.
struct ConnectionRevokedForBootstrap {
  Uuid operation;
  bool operator==(const ConnectionRevokedForBootstrap&) const = default;
};
struct AuthenticationRequiredForBootstrap {
  Uuid operation;
  bool operator==(const AuthenticationRequiredForBootstrap&) const = default;
};
// This and the next four cases have no operation id, so they cannot be matched to a request and a
// late one cannot be recognised by its content.
struct ConnectionRestored {
  bool operator==(const ConnectionRestored&) const = default;
};
struct ConnectionRestoreAbsent {
  bool operator==(const ConnectionRestoreAbsent&) const = default;
};
struct ConnectionRestoreUnavailable {
  bool operator==(const ConnectionRestoreUnavailable&) const = default;
};
struct ConnectionRevoked {
  bool operator==(const ConnectionRevoked&) const = default;
};
struct AuthenticationRequired {
  bool operator==(const AuthenticationRequired&) const = default;
};

// Pairing and disconnect.
struct PairingSucceededFor {
  Uuid operation;
  bool operator==(const PairingSucceededFor&) const = default;
};
struct PairingFailedFor {
  Uuid operation;
  // The reason is the producer's choice and has no neutral default, so it should be set.
  // PairingFailed, the case without an id, carries none.
  ActionRequiredReason reason{};
  bool operator==(const PairingFailedFor&) const = default;
};
struct PairingDeadlineElapsed {
  Uuid operation;
  bool operator==(const PairingDeadlineElapsed&) const = default;
};
struct PairingRetryRequiredFor {
  Uuid operation;
  bool operator==(const PairingRetryRequiredFor&) const = default;
};
struct PairingCredentialPersistenceRetryRequiredFor {
  Uuid operation;
  bool operator==(const PairingCredentialPersistenceRetryRequiredFor&) const = default;
};
struct PairingSucceeded {
  bool operator==(const PairingSucceeded&) const = default;
};
struct PairingFailed {
  bool operator==(const PairingFailed&) const = default;
};
struct PairingCallbackUnusable {
  bool operator==(const PairingCallbackUnusable&) const = default;
};
struct DisconnectSucceededFor {
  Uuid operation;
  bool operator==(const DisconnectSucceededFor&) const = default;
};
struct DisconnectFailedFor {
  Uuid operation;
  // False stands for a definite failure. Among the cases without an id, the same distinction is
  // made by two types, DisconnectFailed and DisconnectUnknown.
  bool unknown{};
  bool operator==(const DisconnectFailedFor&) const = default;
};
struct DisconnectRevokedFor {
  Uuid operation;
  bool operator==(const DisconnectRevokedFor&) const = default;
};
struct DisconnectRetryRequiredFor {
  Uuid operation;
  bool operator==(const DisconnectRetryRequiredFor&) const = default;
};
struct LocalDisconnectSucceededFor {
  Uuid operation;
  bool operator==(const LocalDisconnectSucceededFor&) const = default;
};
// Has no unknown flag, unlike DisconnectFailedFor: a local failure is reported as definite.
struct LocalDisconnectFailedFor {
  Uuid operation;
  bool operator==(const LocalDisconnectFailedFor&) const = default;
};
struct DisconnectSucceeded {
  bool operator==(const DisconnectSucceeded&) const = default;
};
struct DisconnectFailed {
  bool operator==(const DisconnectFailed&) const = default;
};
struct DisconnectUnknown {
  bool operator==(const DisconnectUnknown&) const = default;
};

// System permissions, start at login, notifications.
struct PermissionStatusChanged {
  // The two statuses travel together as one snapshot. A producer that sets only one sends the zero
  // value for the other, and the receiver cannot tell that from a real status.
  PermissionStatus microphone{};
  PermissionStatus applicationAudio{};
  bool operator==(const PermissionStatusChanged&) const = default;
};
struct PermissionStatusChangedFor {
  Uuid operation;
  PermissionStatus microphone{};
  PermissionStatus applicationAudio{};
  bool operator==(const PermissionStatusChangedFor&) const = default;
};
// The same snapshot comes in three types: unasked, answering a request, and belonging to the
// bootstrap. Start at login and the notification authorization below follow this pattern, so a
// change to one form usually concerns its two siblings.
struct PermissionStatusChangedForBootstrap {
  Uuid operation;
  PermissionStatus microphone{};
  PermissionStatus applicationAudio{};
  bool operator==(const PermissionStatusChangedForBootstrap&) const = default;
};
struct StartAtLoginStatusChanged {
  StartAtLoginStatus status{};
  bool operator==(const StartAtLoginStatusChanged&) const = default;
};
struct StartAtLoginStatusChangedFor {
  Uuid operation;
  StartAtLoginStatus status{};
  bool operator==(const StartAtLoginStatusChangedFor&) const = default;
};
struct StartAtLoginStatusChangedForBootstrap {
  Uuid operation;
  StartAtLoginStatus status{};
  bool operator==(const StartAtLoginStatusChangedForBootstrap&) const = default;
};
struct NotificationAuthorizationChanged {
  NotificationAuthorizationState authorization{};
  bool operator==(const NotificationAuthorizationChanged&) const = default;
};
struct NotificationAuthorizationChangedFor {
  Uuid operation;
  NotificationAuthorizationState authorization{};
  bool operator==(const NotificationAuthorizationChangedFor&) const = default;
};
struct NotificationAuthorizationChangedForBootstrap {
  Uuid operation;
  NotificationAuthorizationState authorization{};
  bool operator==(const NotificationAuthorizationChangedForBootstrap&) const = default;
};

// Ad-hoc recording: the operation of the preparation or start.
struct AdHocRecordingRuntimePreparedFor {
  // Must equal the preparation operation held in the state, or the answer is rejected. Acceptance
  // clears that operation and marks the runtime prepared, which AdHocRecordingStartedFor requires.
  Uuid operation;
  bool operator==(const AdHocRecordingRuntimePreparedFor&) const = default;
};
// Checked against the same pending operation as the prepared answer, so an answer to an abandoned
// preparation cannot take the capability away.
struct AdHocRecordingRuntimeUnavailableFor {
  Uuid operation;
  bool operator==(const AdHocRecordingRuntimeUnavailableFor&) const = default;
};
struct AdHocRecordingStartedFor {
  // Identifies the start, not the runtime's preparation. If it equals the operation the microphone
  // monitor triggered, the recording's origin becomes automatic; otherwise it is manual.
  Uuid operation;
  bool operator==(const AdHocRecordingStartedFor&) const = default;
};
struct AdHocRecordingPreparationFailedFor {
  Uuid operation;
  // Copied into the state next to the reason recordingFailed. The claim path uses that same
  // reason, so this value is what describes a local failure more closely.
  LocalRecordingStartFailure failure{};
  bool operator==(const AdHocRecordingPreparationFailedFor&) const = default;
};

// Associated recording.
struct AssociatedMeetingContextResolvedFor {
  Uuid operation;
  MeetingContextResponse context;
  bool operator==(const AssociatedMeetingContextResolvedFor&) const = default;
};
struct AssociatedMeetingContextFailedFor {
  Uuid operation;
  // Defaults to false, so a producer that cannot tell what happened must say so explicitly.
  bool unknown{};
  bool operator==(const AssociatedMeetingContextFailedFor&) const = default;
};
struct AssociatedRecordingStartedFor {
  Uuid operation;
  // Carries the data of the running capture along with the id, so the receiver does not have to
  // look it up.
  AssociatedCaptureActive active;
  bool operator==(const AssociatedRecordingStartedFor&) const = default;
};
struct AssociatedRecordingPreparationFailedFor {
  Uuid operation;
  bool unknown{};
  bool operator==(const AssociatedRecordingPreparationFailedFor&) const = default;
};
struct AssociatedCreateOutcomeUnknownFor {
  Uuid operation;
  bool operator==(const AssociatedCreateOutcomeUnknownFor&) const = default;
};
struct AssociatedCreateRecoveryBlocked {
  bool operator==(const AssociatedCreateRecoveryBlocked&) const = default;
};
struct AssociatedLateCreateRecoveryBlocked {
  bool operator==(const AssociatedLateCreateRecoveryBlocked&) const = default;
};
// The late create cases carry no id, so their content cannot tell one reconciliation from another.
struct AssociatedLateCreateReconciliationStarted {
  bool operator==(const AssociatedLateCreateReconciliationStarted&) const = default;
};
struct AssociatedLateCreateReconciled {
  bool operator==(const AssociatedLateCreateReconciled&) const = default;
};
struct AssociatedLateCreateReconciliationFailed {
  bool unknown{};
  bool operator==(const AssociatedLateCreateReconciliationFailed&) const = default;
};
// Identified by the recording alone; there is no operation id to match a single heartbeat.
struct AssociatedHeartbeatFailedFor {
  std::string recordingID;
  bool unknown{};
  bool operator==(const AssociatedHeartbeatFailedFor&) const = default;
};
// May arrive after the recording has ended. If the flow is still Cancelling when the recording
// stops, the stop transition shows associatedCancellationUnknown but keeps the flow, so that this
// answer or the failure below can settle it.
struct AssociatedCancellationSucceededFor {
  std::string recordingID;
  Uuid operation;
  bool operator==(const AssociatedCancellationSucceededFor&) const = default;
};
struct AssociatedCancellationFailedFor {
  std::string recordingID;
  Uuid operation;
  // The associated flow has separate states for a rejected and an unknown cancellation, and the
  // stop transitions show a different reason for each.
  bool unknown{};
  bool operator==(const AssociatedCancellationFailedFor&) const = default;
};

// Microphone activity and update.
struct MicrophoneActivityChanged {
  // Starts as Inactive, so an event built without a state does not claim that the microphone is in
  // use.
  MicrophoneActivityState state{microphone_activity::Inactive{}};
  // A point on the continuous clock, not a wall date, so it must not be mixed with values such as
  // recordingStartedAt.
  ContinuousInstant observedAt{};
  bool operator==(const MicrophoneActivityChanged&) const = default;
};
// The deadline does not stop the recording by itself. It is rejected unless its operation is still
// held and the system mix is being recorded. If the microphone has not gone quiet recently, the
// recording goes on; otherwise the user is asked when the preferences say so, and if not the
// session changes to Stopping.
struct MicrophoneStopDelayElapsed {
  Uuid operation;
  bool operator==(const MicrophoneStopDelayElapsed&) const = default;
};
// The four update reports carry no data, not even a version: the type is the whole message.
struct UpdateAvailable {
  bool operator==(const UpdateAvailable&) const = default;
};
struct UpdateDownloaded {
  bool operator==(const UpdateDownloaded&) const = default;
};
struct UpdateInstallable {
  bool operator==(const UpdateInstallable&) const = default;
};
struct UpdateManagedByIT {
  bool operator==(const UpdateManagedByIT&) const = default;
};
}  // namespace event

using ServiceEventCases = std::variant<
    event::PermissionsResult, event::TrackDegraded, event::TrackFailed, event::ClaimSucceeded,
    event::ClaimFailed, event::RecordingStarted, event::RecordingStartFailed,
    event::SystemAudioCaptureStarted, event::RecordingStopped, event::UploadProgress,
    event::UploadSucceeded, event::UploadFailed, event::UploadAuthenticationRevoked,
    event::UploadAuthenticationRequired, event::FinalizationSucceeded, event::FinalizationFailed,
    event::FinalizationAuthenticationRevoked, event::FinalizationAuthenticationRequired,
    event::ClosedRecordingReadyForUpload, event::ClosedRecordingDiscarded,
    event::ClosedRecordingPolicyFailed, event::QueuedRecordingDiscarded,
    event::ClosedRecordingDurationKnown, event::UploadSucceededFor, event::UploadFailedFor,
    event::UploadPreflightFailedFor, event::UploadAwaitsKeychainFor, event::UploadAuthenticationRevokedFor,
    event::UploadAuthenticationRequiredFor, event::FinalizationSucceededFor,
    event::FinalizationFailedFor, event::FinalizationAuthenticationRevokedFor,
    event::FinalizationAuthenticationRequiredFor, event::ProtectedWorkChanged,
    event::RecoveredClosedRecordings, event::BackupDeletionSucceeded, event::BackupDeletionFailed,
    event::AutomaticBackupCleanupSucceeded, event::FailedRecordingDeletionSucceeded,
    event::FailedRecordingDeletionFailed, event::RetainedRecordingServerStatus,
    event::ReprocessRequested, event::ReprocessRequestFailed, event::ReuploadCompleted,
    event::ReuploadFailed, event::UnknownExternalOutcome, event::ServiceUnavailable,
    event::BootstrapStarted, event::BootstrapDeadlineElapsed, event::DeploymentConfigured,
    event::DeploymentConfiguredFor, event::DeploymentRestoredFor, event::DeploymentRejectedFor,
    event::ConnectionRestoredFor, event::ConnectionRestoreAbsentFor,
    event::ConnectionRestoreUnavailableFor, event::ConnectionRestoreAwaitsKeychainFor,
    event::ConnectionRevokedForBootstrap, event::AuthenticationRequiredForBootstrap,
    event::ConnectionRestored,
    event::ConnectionRestoreAbsent, event::ConnectionRestoreUnavailable, event::ConnectionRevoked,
    event::AuthenticationRequired, event::PairingSucceededFor, event::PairingFailedFor,
    event::PairingDeadlineElapsed, event::PairingRetryRequiredFor,
    event::PairingCredentialPersistenceRetryRequiredFor, event::PairingSucceeded,
    event::PairingFailed, event::PairingCallbackUnusable, event::DisconnectSucceededFor,
    event::DisconnectFailedFor, event::DisconnectRevokedFor, event::DisconnectRetryRequiredFor,
    event::LocalDisconnectSucceededFor, event::LocalDisconnectFailedFor, event::DisconnectSucceeded,
    event::DisconnectFailed, event::DisconnectUnknown, event::PermissionStatusChanged,
    event::PermissionStatusChangedFor, event::PermissionStatusChangedForBootstrap,
    event::StartAtLoginStatusChanged, event::StartAtLoginStatusChangedFor,
    event::StartAtLoginStatusChangedForBootstrap, event::NotificationAuthorizationChanged,
    event::NotificationAuthorizationChangedFor, event::NotificationAuthorizationChangedForBootstrap,
    event::AdHocRecordingRuntimePreparedFor, event::AdHocRecordingRuntimeUnavailableFor,
    event::AdHocRecordingStartedFor, event::AdHocRecordingPreparationFailedFor,
    event::AssociatedMeetingContextResolvedFor, event::AssociatedMeetingContextFailedFor,
    event::AssociatedRecordingStartedFor, event::AssociatedRecordingPreparationFailedFor,
    event::AssociatedCreateOutcomeUnknownFor, event::AssociatedCreateRecoveryBlocked,
    event::AssociatedLateCreateRecoveryBlocked, event::AssociatedLateCreateReconciliationStarted,
    event::AssociatedLateCreateReconciled, event::AssociatedLateCreateReconciliationFailed,
    event::AssociatedHeartbeatFailedFor, event::AssociatedCancellationSucceededFor,
    event::AssociatedCancellationFailedFor, event::MicrophoneActivityChanged,
    event::MicrophoneStopDelayElapsed, event::UpdateAvailable, event::UpdateDownloaded,
    event::UpdateInstallable, event::UpdateManagedByIT>;
// Makes a change to the list deliberate: a 114th case fails to compile until the number is raised.
// Only the list is counted, so a struct defined above but not entered in the variant goes
// unnoticed here.
static_assert(std::variant_size_v<ServiceEventCases> == 113);

using ServiceEvent = OneOf<ServiceEventCases>;

}  // namespace lw
