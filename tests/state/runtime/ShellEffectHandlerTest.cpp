/*
 * Checks what ShellEffectHandler does with one effect at a time: which event it sends back, if
 * any, and whether it ends the application. handleOne gives the effect to a new handler and
 * returns what came of it; the table test compares that with the answer in the effect's row, and a
 * second test covers the effect that does end the application. No event loop runs here, so an
 * answer counts only if it is sent before handle returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/ShellEffectHandler.h"

namespace lw {
namespace {

// The two ids differ in their last digit alone. parse gives an optional that is dereferenced
// unchecked, so both texts must stay valid UUIDs.
const Uuid kOperation = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
const Uuid kOther = *Uuid::parse("00000000-0000-4000-8000-00000000000b");
// Rows about a recording pass this id in, and where their answer names a recording it must be this
// same one.
const std::string kRecording = "rec-12345678";

// Counts the calls instead of ending anything, so the test process lives on to check them.
class CountingLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override { ++terminations; }
  int terminations = 0;
};

// What one effect brought about: the events in the order they were sent, and the number of calls
// to terminate.
struct Handled {
  std::vector<ServiceEvent> sent;
  int terminations = 0;
};

// A new handler and lifecycle for each effect keep one row's events and count out of the next.
Handled handleOne(const AppEffect& effect) {
  // Shared with the handler, so that the count can still be read here after the handler has used
  // it.
  auto lifecycle = std::make_shared<CountingLifecycle>();
  ShellEffectHandler handler(lifecycle);
  Handled handled;
  // The sender writes into a local of this function through a reference, so it is meant for calls
  // made during handle.
  handler.handle(effect, [&](ServiceEvent event) { handled.sent.push_back(std::move(event)); });
  handled.terminations = lifecycle->terminations;
  return handled;
}

// An effect and the single event it must be answered with; nullopt means that nothing at all may
// be sent.
struct Row {
  AppEffect effect;
  std::optional<ServiceEvent> answer;
};

// Returns the optional that a row holds, so that the many rows with this generic answer stay
// short. It names the kind of operation but carries no id from the effect.
std::optional<ServiceEvent> unavailable(UnavailableOperation operation) {
  return ServiceEvent{event::ServiceUnavailable{operation}};
}

// Expected answers come in three forms: a general ServiceUnavailable, an event of the effect's own
// kind, or silence. Where the event has ids they are those of the effect:
// CancelAssociatedRecording with kRecording and kOperation must bring
// AssociatedCancellationFailedFor with the same two.
TEST(ShellEffectHandlerTest, AnswersEveryEffectAtOnceWithItsOwnIdsOrNotAtAll) {
  // One plan serves both the begin and the retry row, whose answers differ: beginning reports a
  // failed preparation, while retrying reports that the outcome of the create is unknown.
  const AssociatedRecordingPlan plan{{"calendar_event", "Weekly", std::nullopt, std::nullopt, "tok"}};
  // Expected of both StopRecording and StopAssociatedRecordingLocally: a stop is answered as an
  // unknown outcome, not as an unavailable service.
  const ServiceEvent stopUnknown = event::UnknownExternalOutcome{UnknownOperation::recordingStop};
  // A new effect that the handler takes needs a row of its own here, since the loop below checks
  // only what is listed.
  const std::vector<Row> rows{
      {effect::RequestCaptureClaim{{"mic"}}, unavailable(UnavailableOperation::claim)},
      {effect::BeginRecording{{"mic"}}, unavailable(UnavailableOperation::recording)},
      {effect::StopRecording{}, stopUnknown},
      {effect::FinalizeRecording{}, unavailable(UnavailableOperation::finalization)},
      {effect::PrepareAdHocRecordingRuntime{kOperation}, std::nullopt},
      {effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, kOperation, true},
       event::AdHocRecordingPreparationFailedFor{kOperation,
                                                 LocalRecordingStartFailure::runtimeUnavailable}},
      {effect::CancelAdHocRecording{kOperation}, std::nullopt},
      {effect::InvalidateAdHocRecordingRuntime{}, std::nullopt},
      {effect::ResolveAssociatedMeetingContext{kOperation},
       event::AssociatedMeetingContextFailedFor{kOperation, true}},
      {effect::BeginAssociatedRecording{plan, kOperation, false},
       event::AssociatedRecordingPreparationFailedFor{kOperation, true}},
      {effect::RetryAssociatedRecording{plan, kOperation, false},
       event::AssociatedCreateOutcomeUnknownFor{kOperation}},
      {effect::CancelAssociatedRecordingStart{kOperation}, std::nullopt},
      {effect::StopAssociatedHeartbeat{kRecording}, std::nullopt},
      {effect::CancelAssociatedRecording{kRecording, kOperation},
       event::AssociatedCancellationFailedFor{kRecording, kOperation, true}},
      {effect::StopAssociatedRecordingLocally{kRecording}, stopUnknown},
      {effect::RetryLateAssociatedCreateReconciliation{},
       event::AssociatedLateCreateReconciliationFailed{true}},
      {effect::UploadClosedRecording{kRecording}, event::UploadFailedFor{kRecording}},
      {effect::FinalizeClosedRecording{kRecording}, event::FinalizationFailedFor{kRecording}},
      {effect::RetryUploadAfterPendingDeletion{kRecording}, event::UploadFailedFor{kRecording}},
      {effect::DeleteConfirmedLocalBackup{kRecording, kOperation},
       event::BackupDeletionFailed{kRecording}},
      {effect::DeleteFailedRecording{kRecording, kOperation},
       event::FailedRecordingDeletionFailed{kRecording, "local_cleanup_failed"}},
      {effect::RequestRecordingReprocess{kRecording},
       event::ReprocessRequestFailed{kRecording, "authentication_required"}},
      {effect::ReuploadRetainedRecording{kRecording},
       event::ReuploadFailed{kRecording, "authentication_required"}},
      {effect::UploadProtectedWork{}, unavailable(UnavailableOperation::upload)},
      {effect::SaveDeployment{"https://example.test/"}, std::nullopt},
      {effect::SaveDeploymentFor{kOperation, "https://example.test/"}, std::nullopt},
      {effect::RestoreConnection{}, std::nullopt},
      {effect::RestoreConnectionFor{kOperation}, std::nullopt},
      {effect::CancelBootstrapFor{kOperation}, std::nullopt},
      {effect::BeginPairing{}, unavailable(UnavailableOperation::pairing)},
      {effect::BeginPairingFor{kOperation}, unavailable(UnavailableOperation::pairing)},
      {effect::RetryPairingFor{kOperation}, unavailable(UnavailableOperation::pairing)},
      {effect::CancelPairingFor{kOperation}, std::nullopt},
      {effect::Disconnect{}, unavailable(UnavailableOperation::disconnect)},
      {effect::DisconnectFor{kOperation, kOther}, unavailable(UnavailableOperation::disconnect)},
      {effect::DisconnectLocallyFor{kOperation}, event::LocalDisconnectFailedFor{kOperation}},
      {effect::ScheduleBootstrapDeadline{kOperation}, std::nullopt},
      {effect::SchedulePairingDeadline{kOperation}, std::nullopt},
      {effect::CancelPairingDeadline{kOperation}, std::nullopt},
      {effect::ScheduleMicrophoneStop{kOperation, RecordingStopDelay::immediate}, std::nullopt},
      {effect::CancelMicrophoneStop{kOperation}, std::nullopt},
      {effect::SetStartAtLogin{true}, std::nullopt},
      {effect::SetStartAtLoginFor{kOperation, true}, std::nullopt},
      {effect::OpenPermissionSettings{PermissionKind::microphone}, std::nullopt},
      {effect::ShowPermissionExplanation{}, std::nullopt},
      {effect::RequestSystemPermissions{}, unavailable(UnavailableOperation::permissions)},
      {effect::RequestSystemPermissionsFor{kOperation},
       unavailable(UnavailableOperation::permissions)},
      {effect::RefreshSystemPermissionStatus{}, std::nullopt},
      {effect::RefreshNotificationAuthorizationForBootstrap{kOperation},
       event::NotificationAuthorizationChangedForBootstrap{
           kOperation, NotificationAuthorizationState::unavailable}},
      {effect::RequestNotificationAuthorization{kOperation},
       event::NotificationAuthorizationChangedFor{kOperation,
                                                  NotificationAuthorizationState::unavailable}},
      {effect::RefreshNotificationAuthorization{},
       event::NotificationAuthorizationChanged{NotificationAuthorizationState::unavailable}},
      {effect::OpenNotificationSettings{}, std::nullopt},
      {effect::DeliverRecordingNotification{RecordingNotificationKind::started, true},
       std::nullopt},
      {effect::DownloadUpdate{}, unavailable(UnavailableOperation::update)},
      {effect::InstallUpdate{}, unavailable(UnavailableOperation::update)},
  };
  for (const Row& row : rows) {
    // All rows fail at the same lines below, so the trace adds the effect's index to tell them
    // apart.
    SCOPED_TRACE(row.effect.index());
    Handled handled = handleOne(row.effect);
    if (row.answer) {
      // Comparing whole vectors checks number and content together: a second event, or the right
      // event with another id, fails.
      EXPECT_EQ(handled.sent, std::vector<ServiceEvent>{*row.answer});
    } else {
      EXPECT_TRUE(handled.sent.empty());
    }
    // Holds for answered and silent rows alike: nothing in this table may end the application.
    EXPECT_EQ(handled.terminations, 0);
  }
}

// Kept out of the table because its count must be one where the table demands zero.
TEST(ShellEffectHandlerTest, TerminateApplicationEndsTheApplicationWithoutAnEvent) {
  Handled handled = handleOne(effect::TerminateApplication{});
  EXPECT_TRUE(handled.sent.empty());
  EXPECT_EQ(handled.terminations, 1);
}

}  // namespace
}  // namespace lw
