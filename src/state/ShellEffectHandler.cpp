/*
 * Answers an effect on the spot, without doing the work it asks for. handle() visits the effect
 * with a short-lived ShellAnswer, whose overload for that effect type returns either a service
 * event or nothing, and an event goes straight to the caller's sender. Where the answer must be
 * matched to a request or a recording, the overload copies the id from the effect into the event.
 * Ending the application is the one real action here, and it goes through the lifecycle object
 * that the handler shares with its creator.
 */
#include "state/ShellEffectHandler.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace lw {
namespace {

using Answer = std::optional<ServiceEvent>;

// The fold compares Effect with each listed type by is_same_v, so a const or reference type would
// not match. An empty list gives false.
template <class Effect, class... Effects>
concept AnyOf = (std::is_same_v<Effect, Effects> || ...);

// Effects that get no answer: nothing waits for one, or a deadline or later event settles them.
template <class Effect>
concept Unanswered =
    AnyOf<Effect, effect::StopAssociatedHeartbeat, effect::CancelAssociatedRecordingStart,
          effect::PrepareAdHocRecordingRuntime, effect::CancelAdHocRecording, effect::SaveDeployment,
          effect::SetStartAtLogin, effect::OpenPermissionSettings, effect::RestoreConnectionFor,
          effect::ScheduleBootstrapDeadline, effect::CancelBootstrapFor,
          effect::SchedulePairingDeadline, effect::CancelPairingDeadline, effect::CancelPairingFor,
          effect::SetStartAtLoginFor, effect::SaveDeploymentFor,
          effect::DeliverRecordingNotification, effect::ScheduleMicrophoneStop,
          effect::CancelMicrophoneStop, effect::ShowPermissionExplanation,
          effect::InvalidateAdHocRecordingRuntime, effect::RestoreConnection,
          effect::RefreshSystemPermissionStatus, effect::OpenNotificationSettings>;

// This general answer names the kind of work and carries no operation or recording id. Overloads
// whose event needs an id build it themselves.
Answer unavailable(UnavailableOperation operation) {
  return ServiceEvent{event::ServiceUnavailable{operation}};
}

// A stop request is answered with an open outcome instead of a failure, so the answer does not
// claim that the recording is still running.
Answer recordingStopUnknown() {
  return ServiceEvent{event::UnknownExternalOutcome{UnknownOperation::recordingStop}};
}

// One overload per effect and no catch-all, so that a new effect does not compile until it has
// an answer here.
struct ShellAnswer {
  Answer operator()(const effect::RequestCaptureClaim&) const {
    return unavailable(UnavailableOperation::claim);
  }
  Answer operator()(const effect::BeginRecording&) const {
    return unavailable(UnavailableOperation::recording);
  }
  // The operation id travels back in the event so that the answer can be tied to the attempt that
  // asked for it.
  Answer operator()(const effect::BeginAdHocRecording& e) const {
    return ServiceEvent{event::AdHocRecordingPreparationFailedFor{
        e.operation, LocalRecordingStartFailure::runtimeUnavailable}};
  }
  Answer operator()(const effect::ResolveAssociatedMeetingContext& e) const {
    return ServiceEvent{event::AssociatedMeetingContextFailedFor{e.operation, true}};
  }
  Answer operator()(const effect::BeginAssociatedRecording& e) const {
    return ServiceEvent{event::AssociatedRecordingPreparationFailedFor{e.operation, true}};
  }
  // Unlike the first start above, a retry is answered with an unknown outcome: an earlier create
  // request may have taken effect, so reporting a plain failure would say too much.
  Answer operator()(const effect::RetryAssociatedRecording& e) const {
    return ServiceEvent{event::AssociatedCreateOutcomeUnknownFor{e.operation}};
  }
  Answer operator()(const effect::CancelAssociatedRecording& e) const {
    return ServiceEvent{event::AssociatedCancellationFailedFor{e.recordingID, e.operation, true}};
  }
  Answer operator()(const effect::StopAssociatedRecordingLocally&) const {
    return recordingStopUnknown();
  }
  Answer operator()(const effect::StopRecording&) const { return recordingStopUnknown(); }
  Answer operator()(const effect::UploadClosedRecording& e) const {
    return ServiceEvent{event::UploadFailedFor{e.recordingID}};
  }
  Answer operator()(const effect::RetryUploadAfterPendingDeletion& e) const {
    return ServiceEvent{event::UploadFailedFor{e.recordingID}};
  }
  Answer operator()(const effect::FinalizeClosedRecording& e) const {
    return ServiceEvent{event::FinalizationFailedFor{e.recordingID}};
  }
  Answer operator()(const effect::DeleteConfirmedLocalBackup& e) const {
    return ServiceEvent{event::BackupDeletionFailed{e.recordingID}};
  }
  // The second member is a fixed reason code, the same for every recording; the recording id tells
  // which deletion failed.
  Answer operator()(const effect::DeleteFailedRecording& e) const {
    return ServiceEvent{event::FailedRecordingDeletionFailed{e.recordingID, "local_cleanup_failed"}};
  }
  Answer operator()(const effect::RequestRecordingReprocess& e) const {
    return ServiceEvent{event::ReprocessRequestFailed{e.recordingID, "authentication_required"}};
  }
  Answer operator()(const effect::ReuploadRetainedRecording& e) const {
    return ServiceEvent{event::ReuploadFailed{e.recordingID, "authentication_required"}};
  }
  // The three pairing effects share one answer. Those ending in For get it too, and nothing from
  // their payload is passed on.
  Answer operator()(const effect::BeginPairing&) const {
    return unavailable(UnavailableOperation::pairing);
  }
  Answer operator()(const effect::BeginPairingFor&) const {
    return unavailable(UnavailableOperation::pairing);
  }
  Answer operator()(const effect::RetryPairingFor&) const {
    return unavailable(UnavailableOperation::pairing);
  }
  Answer operator()(const effect::Disconnect&) const {
    return unavailable(UnavailableOperation::disconnect);
  }
  Answer operator()(const effect::DisconnectFor&) const {
    return unavailable(UnavailableOperation::disconnect);
  }
  // Unlike the two disconnect answers above, this event carries the operation id.
  Answer operator()(const effect::DisconnectLocallyFor& e) const {
    return ServiceEvent{event::LocalDisconnectFailedFor{e.operation}};
  }
  Answer operator()(const effect::RequestSystemPermissions&) const {
    return unavailable(UnavailableOperation::permissions);
  }
  Answer operator()(const effect::RequestSystemPermissionsFor&) const {
    return unavailable(UnavailableOperation::permissions);
  }
  // The bootstrap rule checks this id against the open onboarding bootstrap and rejects the event
  // if it does not match. Once accepted, even an unavailable status marks the notification reading
  // as loaded, so onboarding does not wait for it.
  Answer operator()(const effect::RefreshNotificationAuthorizationForBootstrap& e) const {
    return ServiceEvent{event::NotificationAuthorizationChangedForBootstrap{
        e.operation, NotificationAuthorizationState::unavailable}};
  }
  Answer operator()(const effect::RequestNotificationAuthorization& e) const {
    return ServiceEvent{event::NotificationAuthorizationChangedFor{
        e.operation, NotificationAuthorizationState::unavailable}};
  }
  Answer operator()(const effect::RefreshNotificationAuthorization&) const {
    return ServiceEvent{
        event::NotificationAuthorizationChanged{NotificationAuthorizationState::unavailable}};
  }
  Answer operator()(const effect::RetryLateAssociatedCreateReconciliation&) const {
    return ServiceEvent{event::AssociatedLateCreateReconciliationFailed{true}};
  }
  Answer operator()(const effect::FinalizeRecording&) const {
    return unavailable(UnavailableOperation::finalization);
  }
  Answer operator()(const effect::UploadProtectedWork&) const {
    return unavailable(UnavailableOperation::upload);
  }
  Answer operator()(const effect::DownloadUpdate&) const {
    return unavailable(UnavailableOperation::update);
  }
  Answer operator()(const effect::InstallUpdate&) const {
    return unavailable(UnavailableOperation::update);
  }
  // The call to terminate() happens during the visit, before handle() looks at the answer, and no
  // event follows it.
  Answer operator()(const effect::TerminateApplication&) const {
    lifecycle.terminate();
    return std::nullopt;
  }
  // The constraint keeps this template from becoming a catch-all: an effect that has no overload
  // above and is not listed in Unanswered finds no match and stops the build.
  template <Unanswered Effect>
  Answer operator()(const Effect&) const {
    return std::nullopt;
  }

  // A plain reference is enough because the visitor lives for a single visit, while the handler's
  // shared pointer keeps the object alive.
  ApplicationLifecycleAdapting& lifecycle;
};

}  // namespace

// The pointer must not be null: handle() dereferences it for every effect, not just for the one
// that ends the application.
ShellEffectHandler::ShellEffectHandler(std::shared_ptr<ApplicationLifecycleAdapting> lifecycle)
    : lifecycle_(std::move(lifecycle)) {}

void ShellEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  Answer answer = effect.visit(ShellAnswer{*lifecycle_});
  // The sender runs on the caller's stack after the visit has finished, so the caller must be
  // ready to receive an event while handle() is still running.
  if (answer) send(std::move(*answer));
}

}  // namespace lw
