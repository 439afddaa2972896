// Every answering event is taken only for the request the state still waits for: an answer with
// another id, or for a request no longer pending, is rejected without touching anything.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/ServiceEventTestSupport.h"

namespace lw {
namespace {

using namespace testing;

// The id that the waiting states built below hold and the id a matching answer carries. Each
// pending request in the operation table uses this one value, so passing it to a row's answer
// function gives the current answer.
const Uuid kPending = numberedUuid(500);
// An id no state in these tests waits for. It must stay different from kPending, and from the 502
// used for the queued disconnect, or the stale cases would turn into matching ones.
const Uuid kStaleOther = numberedUuid(501);
// Id of the one recording the tests put into a state. The second table's mismatch case uses
// "rec-2", which therefore matches no row.
const std::string kRecording = "rec-1";
// Needed only to build a Preparing state; no check here reads its values, since the operation id
// beside it is what gets compared.
const AssociatedRecordingPlan kStalePlan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};

// One row of the operation table: a waiting state, a way to build its answer for a chosen id, and
// optionally where the id is stored. A new row must hold kPending in its state, otherwise the
// test's first check, that the current answer is accepted, fails.
struct OperationAnswer {
  const char* name;
  // The state that waits for the request kPending.
  AppState pending;
  // A function rather than a finished event, so the test can build the same answer with the same
  // payload twice, once for id 500 and once for id 501, and the id is the sole difference between
  // them.
  std::function<ServiceEvent(const Uuid&)> answer;
  // The field that holds the request's id, when the id lives in a field of its own.
  OperationID AppState::*field = nullptr;
};

// Takes the base state by value, changes that copy and returns it, so every call starts from a
// fresh state. Without a second argument the base is readyState(); a case that needs another
// starting point, such as a running recording, passes its own.
AppState staleWith(std::function<void(AppState&)> change, AppState s = readyState()) {
  change(s);
  return s;
}

// Builds the table on each call. The named states come first because several rows share them; each
// row stores its own copy, so the rows stay independent of each other.
std::vector<OperationAnswer> operationAnswers() {
  const AppState bootstrapping = staleWith([](AppState& s) {
    s.connection = ConnectionState::unpaired;
    // Both bootstrap fields get the same id, but each row names just one of them. When the test
    // clears that one, the other still holds 500, and the answer must be refused all the same.
    // This pins down which field each event is matched against, so naming the wrong one in a row
    // makes the last check fail.
    s.bootstrapOperation = kPending;
    s.onboardingBootstrapOperation = kPending;
  });
  const AppState pairing = staleWith([](AppState& s) {
    s.connection = ConnectionState::pairing;
    s.pairingOperation = kPending;
  });
  const AppState disconnecting = staleWith([](AppState& s) {
    s.connection = ConnectionState::disconnecting;
    s.disconnectOperation = kPending;
    // A different id, 502, sits in the second disconnect field. The disconnect rows answer with
    // 500 or 501, so acceptance can come only from disconnectOperation, and clearing that field
    // must lead to a refusal although this one is still set.
    s.pendingDisconnectOperation = numberedUuid(502);
  });
  const AppState deploying = staleWith([](AppState& s) {
    s.connection = ConnectionState::unpaired;
    s.deploymentOperation = kPending;
  });
  // Here the id is a member of the session value itself, not an optional field of AppState. Rows
  // using this state leave out the field pointer, and the test skips the cleared-field check for
  // them. The same holds for the associated capture states below.
  const AppState adHocPreparing =
      staleWith([](AppState& s) { s.session = session::AdHocPreparing{{}, kPending}; });
  const AppState associatedPreparing =
      staleWith([](AppState& s) { s.associatedCapture = associated::Preparing{kStalePlan, kPending}; });
  // Cancelling carries both a recording id and an operation id. Its two answers always name
  // kRecording, so the recording matches in every check and only the operation id decides.
  const AppState cancelling = staleWith([](AppState& s) {
    s.session = session::Recording{kSystemMix};
    s.associatedCapture = associated::Cancelling{{kRecording}, kPending};
  });
  // Starts from microphoneRecording() instead of readyState(), because the stop delay is tested
  // while a recording is running. The pending stop and the observation time are set together on
  // top of it.
  const AppState quietRecording = staleWith(
      [](AppState& s) {
        s.microphoneStopOperation = kPending;
        s.microphoneActivityObservedAt = ContinuousInstant{};
      },
      microphoneRecording());

  return {
      {"bootstrapDeadlineElapsed", bootstrapping,
       [](const Uuid& id) { return event::BootstrapDeadlineElapsed{id}; },
       &AppState::onboardingBootstrapOperation},
      {"connectionRestoredFor", bootstrapping,
       [](const Uuid& id) { return event::ConnectionRestoredFor{id, "https://a.example"}; },
       &AppState::bootstrapOperation},
      {"connectionRestoreAbsentFor", bootstrapping,
       [](const Uuid& id) { return event::ConnectionRestoreAbsentFor{id}; },
       &AppState::bootstrapOperation},
      {"connectionRestoreUnavailableFor", bootstrapping,
       [](const Uuid& id) { return event::ConnectionRestoreUnavailableFor{id}; },
       &AppState::bootstrapOperation},
      {"connectionRestoreAwaitsKeychainFor", bootstrapping,
       [](const Uuid& id) { return event::ConnectionRestoreAwaitsKeychainFor{id}; },
       &AppState::bootstrapOperation},
      {"connectionRevokedForBootstrap", bootstrapping,
       [](const Uuid& id) { return event::ConnectionRevokedForBootstrap{id}; },
       &AppState::bootstrapOperation},
      {"authenticationRequiredForBootstrap", bootstrapping,
       [](const Uuid& id) { return event::AuthenticationRequiredForBootstrap{id}; },
       &AppState::bootstrapOperation},
      {"deploymentRestoredFor", bootstrapping,
       [](const Uuid& id) { return event::DeploymentRestoredFor{id, "https://a.example"}; },
       &AppState::bootstrapOperation},
      {"startAtLoginStatusChangedForBootstrap", bootstrapping,
       [](const Uuid& id) {
         return event::StartAtLoginStatusChangedForBootstrap{id, StartAtLoginStatus::enabled};
       },
       &AppState::bootstrapOperation},
      {"permissionStatusChangedForBootstrap", bootstrapping,
       [](const Uuid& id) {
         // This event and the other rows that name onboardingBootstrapOperation are matched
         // against that field, unlike the neighbouring bootstrap answers, which go by
         // bootstrapOperation.
         return event::PermissionStatusChangedForBootstrap{id, PermissionStatus::granted,
                                                           PermissionStatus::granted};
       },
       &AppState::onboardingBootstrapOperation},
      {"notificationAuthorizationChangedForBootstrap", bootstrapping,
       [](const Uuid& id) {
         return event::NotificationAuthorizationChangedForBootstrap{
             id, NotificationAuthorizationState::authorized};
       },
       &AppState::onboardingBootstrapOperation},
      {"deploymentConfiguredFor", deploying,
       [](const Uuid& id) { return event::DeploymentConfiguredFor{id, "https://a.example"}; },
       &AppState::deploymentOperation},
      {"deploymentRejectedFor", deploying,
       [](const Uuid& id) { return event::DeploymentRejectedFor{id}; },
       &AppState::deploymentOperation},
      {"pairingSucceededFor", pairing,
       [](const Uuid& id) { return event::PairingSucceededFor{id}; }, &AppState::pairingOperation},
      {"pairingFailedFor", pairing,
       [](const Uuid& id) { return event::PairingFailedFor{id, Reason::pairingDenied}; },
       &AppState::pairingOperation},
      {"pairingDeadlineElapsed", pairing,
       [](const Uuid& id) { return event::PairingDeadlineElapsed{id}; },
       &AppState::pairingOperation},
      {"pairingRetryRequiredFor", pairing,
       [](const Uuid& id) { return event::PairingRetryRequiredFor{id}; },
       &AppState::pairingOperation},
      {"pairingCredentialPersistenceRetryRequiredFor", pairing,
       [](const Uuid& id) { return event::PairingCredentialPersistenceRetryRequiredFor{id}; },
       &AppState::pairingOperation},
      {"permissionStatusChangedFor",
       staleWith([](AppState& s) {
         // The requesting status is set together with the id, so that the state describes a
         // permission request that is under way. The test later clears only the id and leaves this
         // status, and the answer must still be refused.
         s.permissions = PermissionsState::requesting;
         s.permissionOperation = kPending;
       }),
       [](const Uuid& id) {
         return event::PermissionStatusChangedFor{id, PermissionStatus::granted,
                                                  PermissionStatus::granted};
       },
       &AppState::permissionOperation},
      {"startAtLoginStatusChangedFor", staleWith([](AppState& s) { s.startAtLoginOperation = kPending; }),
       [](const Uuid& id) {
         return event::StartAtLoginStatusChangedFor{id, StartAtLoginStatus::enabled};
       },
       &AppState::startAtLoginOperation},
      {"notificationAuthorizationChangedFor",
       staleWith([](AppState& s) { s.notificationOperation = kPending; }),
       [](const Uuid& id) {
         // A denied status is still a valid answer: the test expects no rejection for the current
         // id. Rejection is about whether the request is awaited, not about whether its outcome is
         // good.
         return event::NotificationAuthorizationChangedFor{
             id, NotificationAuthorizationState::denied};
       },
       &AppState::notificationOperation},
      {"disconnectSucceededFor", disconnecting,
       [](const Uuid& id) { return event::DisconnectSucceededFor{id}; },
       &AppState::disconnectOperation},
      {"disconnectFailedFor", disconnecting,
       [](const Uuid& id) { return event::DisconnectFailedFor{id, true}; },
       &AppState::disconnectOperation},
      {"disconnectRevokedFor", disconnecting,
       [](const Uuid& id) { return event::DisconnectRevokedFor{id}; },
       &AppState::disconnectOperation},
      {"disconnectRetryRequiredFor", disconnecting,
       [](const Uuid& id) { return event::DisconnectRetryRequiredFor{id}; },
       &AppState::disconnectOperation},
      {"localDisconnectSucceededFor", disconnecting,
       [](const Uuid& id) { return event::LocalDisconnectSucceededFor{id}; },
       &AppState::disconnectOperation},
      {"localDisconnectFailedFor", disconnecting,
       [](const Uuid& id) { return event::LocalDisconnectFailedFor{id}; },
       &AppState::disconnectOperation},
      {"adHocRecordingRuntimePreparedFor",
       staleWith([](AppState& s) { s.adHocRecordingRuntimePreparationOperation = kPending; }),
       [](const Uuid& id) { return event::AdHocRecordingRuntimePreparedFor{id}; },
       &AppState::adHocRecordingRuntimePreparationOperation},
      {"adHocRecordingRuntimeUnavailableFor",
       staleWith([](AppState& s) { s.adHocRecordingRuntimePreparationOperation = kPending; }),
       [](const Uuid& id) { return event::AdHocRecordingRuntimeUnavailableFor{id}; },
       &AppState::adHocRecordingRuntimePreparationOperation},
      {"adHocRecordingStartedFor", adHocPreparing,
       [](const Uuid& id) { return event::AdHocRecordingStartedFor{id}; }},
      {"adHocRecordingPreparationFailedFor", adHocPreparing,
       [](const Uuid& id) {
         return event::AdHocRecordingPreparationFailedFor{
             id, LocalRecordingStartFailure::captureUnavailable};
       }},
      {"microphoneStopDelayElapsed", quietRecording,
       [](const Uuid& id) { return event::MicrophoneStopDelayElapsed{id}; },
       &AppState::microphoneStopOperation},
      {"associatedMeetingContextResolvedFor",
       staleWith([](AppState& s) { s.associatedCapture = associated::LoadingContext{kPending}; }),
       [](const Uuid& id) { return event::AssociatedMeetingContextResolvedFor{id, {}}; }},
      {"associatedMeetingContextFailedFor",
       staleWith([](AppState& s) { s.associatedCapture = associated::LoadingContext{kPending}; }),
       [](const Uuid& id) { return event::AssociatedMeetingContextFailedFor{id, false}; }},
      {"associatedRecordingStartedFor", associatedPreparing,
       [](const Uuid& id) { return event::AssociatedRecordingStartedFor{id, {kRecording}}; }},
      {"associatedRecordingPreparationFailedFor", associatedPreparing,
       [](const Uuid& id) { return event::AssociatedRecordingPreparationFailedFor{id, true}; }},
      {"associatedCreateOutcomeUnknownFor", associatedPreparing,
       [](const Uuid& id) { return event::AssociatedCreateOutcomeUnknownFor{id}; }},
      {"associatedCancellationSucceededFor", cancelling,
       [](const Uuid& id) { return event::AssociatedCancellationSucceededFor{kRecording, id}; }},
      {"associatedCancellationFailedFor", cancelling,
       [](const Uuid& id) {
         // A failed cancellation must also be accepted when its operation id is current, just as
         // the failure events in the other rows are.
         return event::AssociatedCancellationFailedFor{kRecording, id, false};
       }},
  };
}

// Puts each row through up to three checks: the current id is accepted, another id is refused, and
// the current id is refused once nothing waits for it. The row is const, so each check starts from
// the same unchanged pending state.
TEST(ServiceEventStaleAnswerTest, AnAnswerToAnotherOrNoRequestChangesNothing) {
  for (const OperationAnswer& row : operationAnswers()) {
    // Adds the row's name to any failure message inside this iteration; without it a failure in
    // the loop would not show which event caused it.
    SCOPED_TRACE(row.name);
    // The current answer is taken, so the refusals below come from the id alone.
    EXPECT_EQ(onEvent(row.pending, row.answer(kPending)).rejection, std::nullopt);
    // Compares the whole result with the refusal expected for this same state, so a handler that
    // rejects the answer but still alters the state fails too.
    EXPECT_EQ(onEvent(row.pending, row.answer(kStaleOther)), refused(row.pending));
    // A null pointer means the id lives inside a session or capture value, where there is no
    // optional to clear on its own.
    if (row.field != nullptr) {
      AppState answered = row.pending;
      (answered.*row.field).reset();
      // The id is the right one here, 500, but the field that held it is empty. An answer arriving
      // after its request was settled must not be taken merely because its id was once valid.
      EXPECT_EQ(onEvent(answered, row.answer(kPending)), refused(answered));
    }
  }
}

// Counterpart of OperationAnswer for events that name a recording instead of an operation. What
// makes them current is the pair of recording id and phase, so a row gives the phase in which its
// answer is awaited.
struct RecordingAnswer {
  const char* name;
  Phase phase;
  std::function<ServiceEvent(const std::string&)> answer;
};

TEST(ServiceEventStaleAnswerTest, AnAnswerForAnotherRecordingOrPhaseChangesNothing) {
  // Phase is the one in which the event must be accepted. When adding an event, choose a phase its
  // handler takes, since the loop first expects no rejection in exactly that phase.
  const std::vector<RecordingAnswer> answers{
      {"uploadSucceededFor", Phase::uploading,
       [](const std::string& id) { return event::UploadSucceededFor{id}; }},
      {"uploadFailedFor", Phase::uploading,
       [](const std::string& id) { return event::UploadFailedFor{id}; }},
      {"uploadAwaitsKeychainFor", Phase::uploading,
       [](const std::string& id) { return event::UploadAwaitsKeychainFor{id}; }},
      {"uploadPreflightFailedFor", Phase::uploading,
       [](const std::string& id) { return event::UploadPreflightFailedFor{id, "too_large"}; }},
      {"uploadAuthenticationRevokedFor", Phase::uploading,
       [](const std::string& id) { return event::UploadAuthenticationRevokedFor{id}; }},
      {"uploadAuthenticationRequiredFor", Phase::uploading,
       [](const std::string& id) { return event::UploadAuthenticationRequiredFor{id}; }},
      {"finalizationSucceededFor", Phase::finalizing,
       [](const std::string& id) { return event::FinalizationSucceededFor{id}; }},
      {"finalizationFailedFor", Phase::finalizing,
       [](const std::string& id) { return event::FinalizationFailedFor{id}; }},
      {"finalizationAuthenticationRevokedFor", Phase::finalizing,
       [](const std::string& id) { return event::FinalizationAuthenticationRevokedFor{id}; }},
      {"finalizationAuthenticationRequiredFor", Phase::finalizing,
       [](const std::string& id) { return event::FinalizationAuthenticationRequiredFor{id}; }},
      {"closedRecordingDurationKnown", Phase::backupRetained,
       [](const std::string& id) { return event::ClosedRecordingDurationKnown{id, 42}; }},
      {"backupDeletionSucceeded", Phase::deletingBackup,
       [](const std::string& id) { return event::BackupDeletionSucceeded{id}; }},
      {"backupDeletionFailed", Phase::deletingBackup,
       [](const std::string& id) { return event::BackupDeletionFailed{id}; }},
      {"automaticBackupCleanupSucceeded", Phase::backupRetained,
       [](const std::string& id) { return event::AutomaticBackupCleanupSucceeded{id}; }},
      {"failedRecordingDeletionSucceeded", Phase::deletingFailedRecording,
       [](const std::string& id) { return event::FailedRecordingDeletionSucceeded{id}; }},
      {"failedRecordingDeletionFailed", Phase::deletingFailedRecording,
       [](const std::string& id) {
         return event::FailedRecordingDeletionFailed{id, "local_cleanup_failed"};
       }},
      {"retainedRecordingServerStatus", Phase::backupRemoved,
       [](const std::string& id) {
         return event::RetainedRecordingServerStatus{id, "ready", "available", true, false};
       }},
      {"reprocessRequested", Phase::reprocessing,
       [](const std::string& id) { return event::ReprocessRequested{id}; }},
      {"reprocessRequestFailed", Phase::reprocessing,
       [](const std::string& id) { return event::ReprocessRequestFailed{id, "conflict"}; }},
      {"reuploadCompleted", Phase::reuploadingSource,
       [](const std::string& id) { return event::ReuploadCompleted{id}; }},
      {"reuploadFailed", Phase::reuploadingSource,
       [](const std::string& id) { return event::ReuploadFailed{id, "conflict"}; }},
  };
  for (const RecordingAnswer& row : answers) {
    SCOPED_TRACE(row.name);
    // A new state per row with a single background upload, so no change from an earlier row
    // carries over and the id "rec-1" can match only this one entry.
    AppState pending = readyState();
    pending.backgroundUploads = {backgroundRow(kRecording, row.phase)};
    EXPECT_EQ(onEvent(pending, row.answer(kRecording)).rejection, std::nullopt);
    // The phase is right but the recording is unknown: the list holds only "rec-1". The refusal
    // must leave that entry as it was.
    EXPECT_EQ(onEvent(pending, row.answer("rec-2")), refused(pending));
    // The same recording in a phase that waits for no answer; only the duration, a fact about
    // the recording itself, is taken in any phase.
    AppState settled = pending;
    // Only the phase changes, so the id still matches and a refusal can come from the phase alone.
    // Index 0 exists because the list was just filled with one entry.
    settled.backgroundUploads[0].phase = Phase::recoveryBlocked;
    // The name is a C string, so it is wrapped in a string_view to compare the text; a plain
    // comparison with the literal would compare pointers. The literal must stay equal to the name
    // in the table, or the exempted event would be checked as well.
    if (std::string_view(row.name) != "closedRecordingDurationKnown") {
      EXPECT_EQ(onEvent(settled, row.answer(kRecording)), refused(settled));
    }
  }
}

// Follows a single pairing through its life: a late answer with id 501 is refused while 500 is
// pending, then 500 is accepted once, and the same answer is refused when it comes again.
TEST(ServiceEventStaleAnswerTest, OnlyTheNewestPairingAttemptIsAnswered) {
  AppState pairing = readyState();
  pairing.connection = ConnectionState::pairing;
  pairing.pairingOperation = kPending;
  // A late answer of an earlier attempt, and the same answer twice.
  EXPECT_EQ(onEvent(pairing, event::PairingSucceededFor{kStaleOther}), refused(pairing));
  // The result is kept because the repeated answer has to be applied to the state after the first
  // one, not to the state that is still waiting.
  const TransitionResult first = onEvent(pairing, event::PairingSucceededFor{kPending});
  // An assertion that ends the test on failure: if the first answer were not accepted, the next
  // check would no longer be about a repeated answer.
  ASSERT_EQ(first.rejection, std::nullopt);
  EXPECT_EQ(onEvent(first.state, event::PairingSucceededFor{kPending}), refused(first.state));
}

// Uses a default-constructed AppState with just the bootstrap id set, so the pending bootstrap is
// the only thing this test adds to the state.
TEST(ServiceEventStaleAnswerTest, ASecondBootstrapWaitsForTheFirstToAnswer) {
  AppState s;
  s.bootstrapOperation = kPending;
  EXPECT_EQ(onEvent(s, event::BootstrapStarted{kStaleOther}), refused(s));
  // Even the id already pending is refused. A start event is not an answer, so a matching id does
  // not let it through, and a repeated start leaves the running bootstrap untouched.
  EXPECT_EQ(onEvent(s, event::BootstrapStarted{kPending}), refused(s));
}

}  // namespace
}  // namespace lw
