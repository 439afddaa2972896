#pragma once

// The work a transition asks for, in the order it must be started. The transition has already
// written into the state everything needed to recognise the answer.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Uuid.h"
#include "state/AssociatedCaptureFlow.h"
#include "state/NotificationKinds.h"
#include "state/OneOf.h"
#include "state/Permissions.h"
#include "state/RecordingAutomationPreferences.h"
#include "state/SessionState.h"

namespace lw {

namespace effect {
// Recording and capture.
struct RequestCaptureClaim {
  RecordingCandidate candidate;
  bool operator==(const RequestCaptureClaim&) const = default;
};
struct BeginRecording {
  RecordingCandidate candidate;
  bool operator==(const BeginRecording&) const = default;
};
struct StopRecording {
  bool operator==(const StopRecording&) const = default;
};
struct FinalizeRecording {
  bool operator==(const FinalizeRecording&) const = default;
};

// Ad-hoc recording.
struct PrepareAdHocRecordingRuntime {
  Uuid operation;
  bool operator==(const PrepareAdHocRecordingRuntime&) const = default;
};
struct BeginAdHocRecording {
  FixedSystemCaptureTarget target{};
  Uuid operation;
  bool keepAnyLength{};
  bool operator==(const BeginAdHocRecording&) const = default;
};
struct CancelAdHocRecording {
  Uuid operation;
  bool operator==(const CancelAdHocRecording&) const = default;
};
struct InvalidateAdHocRecordingRuntime {
  bool operator==(const InvalidateAdHocRecordingRuntime&) const = default;
};

// Associated recording.
struct ResolveAssociatedMeetingContext {
  Uuid operation;
  bool operator==(const ResolveAssociatedMeetingContext&) const = default;
};
struct BeginAssociatedRecording {
  AssociatedRecordingPlan plan;
  Uuid operation;
  bool keepAnyLength{};
  bool operator==(const BeginAssociatedRecording&) const = default;
};
struct RetryAssociatedRecording {
  AssociatedRecordingPlan plan;
  Uuid operation;
  bool keepAnyLength{};
  bool operator==(const RetryAssociatedRecording&) const = default;
};
struct CancelAssociatedRecordingStart {
  Uuid operation;
  bool operator==(const CancelAssociatedRecordingStart&) const = default;
};
struct StopAssociatedHeartbeat {
  std::string recordingID;
  bool operator==(const StopAssociatedHeartbeat&) const = default;
};
struct CancelAssociatedRecording {
  std::string recordingID;
  Uuid operation;
  bool operator==(const CancelAssociatedRecording&) const = default;
};
struct StopAssociatedRecordingLocally {
  std::string recordingID;
  bool operator==(const StopAssociatedRecordingLocally&) const = default;
};
struct RetryLateAssociatedCreateReconciliation {
  bool operator==(const RetryLateAssociatedCreateReconciliation&) const = default;
};

// Closed recordings; deletions carry a request id made fresh for each request.
struct UploadClosedRecording {
  std::string recordingID;
  bool operator==(const UploadClosedRecording&) const = default;
};
struct FinalizeClosedRecording {
  std::string recordingID;
  bool operator==(const FinalizeClosedRecording&) const = default;
};
struct RetryUploadAfterPendingDeletion {
  std::string recordingID;
  bool operator==(const RetryUploadAfterPendingDeletion&) const = default;
};
struct DeleteConfirmedLocalBackup {
  std::string recordingID;
  Uuid request;
  bool operator==(const DeleteConfirmedLocalBackup&) const = default;
};
struct DeleteFailedRecording {
  std::string recordingID;
  Uuid request;
  bool operator==(const DeleteFailedRecording&) const = default;
};
struct RequestRecordingReprocess {
  std::string recordingID;
  bool operator==(const RequestRecordingReprocess&) const = default;
};
struct ReuploadRetainedRecording {
  std::string recordingID;
  bool operator==(const ReuploadRetainedRecording&) const = default;
};
struct UploadProtectedWork {
  bool operator==(const UploadProtectedWork&) const = default;
};

// Deployment, connection, pairing and disconnect.
struct SaveDeployment {
  std::string address;
  bool operator==(const SaveDeployment&) const = default;
};
struct SaveDeploymentFor {
  Uuid operation;
  std::string address;
  bool operator==(const SaveDeploymentFor&) const = default;
};
struct RestoreConnection {
  bool operator==(const RestoreConnection&) const = default;
};
struct RestoreConnectionFor {
  Uuid operation;
  bool operator==(const RestoreConnectionFor&) const = default;
};
struct CancelBootstrapFor {
  Uuid operation;
  bool operator==(const CancelBootstrapFor&) const = default;
};
struct BeginPairing {
  bool operator==(const BeginPairing&) const = default;
};
struct BeginPairingFor {
  Uuid operation;
  bool operator==(const BeginPairingFor&) const = default;
};
struct RetryPairingFor {
  Uuid operation;
  bool operator==(const RetryPairingFor&) const = default;
};
struct CancelPairingFor {
  Uuid operation;
  bool operator==(const CancelPairingFor&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct DisconnectFor {
  Uuid pendingOperation;
  Uuid attempt;
  bool operator==(const DisconnectFor&) const = default;
};
struct DisconnectLocallyFor {
  Uuid operation;
  bool operator==(const DisconnectLocallyFor&) const = default;
};

// Deadlines, run by the coordinator itself.
struct ScheduleBootstrapDeadline {
  Uuid operation;
  bool operator==(const ScheduleBootstrapDeadline&) const = default;
};
struct SchedulePairingDeadline {
  Uuid operation;
  bool operator==(const SchedulePairingDeadline&) const = default;
};
struct CancelPairingDeadline {
  Uuid operation;
  bool operator==(const CancelPairingDeadline&) const = default;
};
struct ScheduleMicrophoneStop {
  Uuid operation;
  RecordingStopDelay delay{RecordingStopDelay::sixtySeconds};
  bool operator==(const ScheduleMicrophoneStop&) const = default;
};
struct CancelMicrophoneStop {
  Uuid operation;
  bool operator==(const CancelMicrophoneStop&) const = default;
};

// System settings, permissions and notifications.
struct SetStartAtLogin {
  bool enabled{};
  bool operator==(const SetStartAtLogin&) const = default;
};
struct SetStartAtLoginFor {
  Uuid operation;
  bool enabled{};
  bool operator==(const SetStartAtLoginFor&) const = default;
};
struct OpenPermissionSettings {
  PermissionKind kind{};
  bool operator==(const OpenPermissionSettings&) const = default;
};
struct ShowPermissionExplanation {
  bool operator==(const ShowPermissionExplanation&) const = default;
};
struct RequestSystemPermissions {
  bool operator==(const RequestSystemPermissions&) const = default;
};
struct RequestSystemPermissionsFor {
  Uuid operation;
  bool operator==(const RequestSystemPermissionsFor&) const = default;
};
struct RefreshSystemPermissionStatus {
  bool operator==(const RefreshSystemPermissionStatus&) const = default;
};
struct RefreshNotificationAuthorizationForBootstrap {
  Uuid operation;
  bool operator==(const RefreshNotificationAuthorizationForBootstrap&) const = default;
};
struct RequestNotificationAuthorization {
  Uuid operation;
  bool operator==(const RequestNotificationAuthorization&) const = default;
};
struct RefreshNotificationAuthorization {
  bool operator==(const RefreshNotificationAuthorization&) const = default;
};
struct OpenNotificationSettings {
  bool operator==(const OpenNotificationSettings&) const = default;
};
struct DeliverRecordingNotification {
  RecordingNotificationKind kind{};
  bool playsSound{};
  // The closed recording whose upload or finalization the notification is about; empty when it is
  // about none (pairing, the session's own recording). Lets the notifier tell a recording's
  // failing streak once.
  std::string recordingID{};
  bool operator==(const DeliverRecordingNotification&) const = default;
};

// Update and application.
struct DownloadUpdate {
  bool operator==(const DownloadUpdate&) const = default;
};
struct InstallUpdate {
  bool operator==(const InstallUpdate&) const = default;
};
struct TerminateApplication {
  bool operator==(const TerminateApplication&) const = default;
};
}  // namespace effect

using AppEffectCases = std::variant<
    effect::RequestCaptureClaim, effect::BeginRecording, effect::StopRecording,
    effect::FinalizeRecording, effect::PrepareAdHocRecordingRuntime, effect::BeginAdHocRecording,
    effect::CancelAdHocRecording, effect::InvalidateAdHocRecordingRuntime,
    effect::ResolveAssociatedMeetingContext, effect::BeginAssociatedRecording,
    effect::RetryAssociatedRecording, effect::CancelAssociatedRecordingStart,
    effect::StopAssociatedHeartbeat, effect::CancelAssociatedRecording,
    effect::StopAssociatedRecordingLocally, effect::RetryLateAssociatedCreateReconciliation,
    effect::UploadClosedRecording, effect::FinalizeClosedRecording,
    effect::RetryUploadAfterPendingDeletion, effect::DeleteConfirmedLocalBackup,
    effect::DeleteFailedRecording, effect::RequestRecordingReprocess,
    effect::ReuploadRetainedRecording, effect::UploadProtectedWork, effect::SaveDeployment,
    effect::SaveDeploymentFor, effect::RestoreConnection, effect::RestoreConnectionFor,
    effect::CancelBootstrapFor, effect::BeginPairing, effect::BeginPairingFor,
    effect::RetryPairingFor, effect::CancelPairingFor, effect::Disconnect, effect::DisconnectFor,
    effect::DisconnectLocallyFor, effect::ScheduleBootstrapDeadline,
    effect::SchedulePairingDeadline, effect::CancelPairingDeadline, effect::ScheduleMicrophoneStop,
    effect::CancelMicrophoneStop, effect::SetStartAtLogin, effect::SetStartAtLoginFor,
    effect::OpenPermissionSettings, effect::ShowPermissionExplanation,
    effect::RequestSystemPermissions, effect::RequestSystemPermissionsFor,
    effect::RefreshSystemPermissionStatus, effect::RefreshNotificationAuthorizationForBootstrap,
    effect::RequestNotificationAuthorization, effect::RefreshNotificationAuthorization,
    effect::OpenNotificationSettings, effect::DeliverRecordingNotification, effect::DownloadUpdate,
    effect::InstallUpdate, effect::TerminateApplication>;
static_assert(std::variant_size_v<AppEffectCases> == 56);

using AppEffect = OneOf<AppEffectCases>;

// The two shared notification effects: an upload that succeeded (silent) and one that failed
// (with sound).
const AppEffect& uploadSucceededNotification();
const AppEffect& uploadFailedNotification();
// The same for a closed recording's row.
AppEffect uploadSucceededNotificationFor(const std::string& recordingID);
AppEffect uploadFailedNotificationFor(const std::string& recordingID);

// Cancels an ad-hoc preparation: one effect for a present id, no list for an absent one.
std::optional<std::vector<AppEffect>> adHocCancellationEffects(
    const std::optional<Uuid>& operation);

}  // namespace lw
