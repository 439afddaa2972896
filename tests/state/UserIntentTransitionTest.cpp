/*
 * Feeds user intents to transitionOnUserIntent and compares the returned state, effects and
 * rejection with values written out in advance. A function over AppState arranges each input, and
 * a new numberedContext for each call restarts the id count, so the first id a transition draws is
 * numberedUuid(1) whatever ran before. One test sweeps the intents over mixed states and checks
 * what a refusal leaves behind; the others check requests that change nothing, the fields and
 * effects that receive a fresh id, and the two ids of a disconnect. Attempts and row names in the
 * intents have to agree with those in the states.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "state/SharedTransitionSteps.h"
#include "state/TransitionTestContext.h"
#include "state/Transitions.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::numberedContext;
using testing::numberedUuid;
using Effects = std::vector<AppEffect>;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;
using Arrange = void (*)(AppState&);

// The clock for the calls in this file. It is well past zero, so a fixture can put an earlier
// reading at a positive time.
const ContinuousInstant kUserIntentNow{500s};
// Ids the fixtures hold; the ids a transition draws are numberedUuid(1), (2), ...
const Uuid kUserIntentAttempt = numberedUuid(900);
// 900 and 901 lie above the ids expected from a draw here, so an id kept from the input can be
// told from a fresh one: a result holding 901 kept the old operation, one holding 1 drew its own.
// There are two values so that the attempt of a question is not mistaken for a running operation.
const Uuid kUserIntentHeld = numberedUuid(901);
const AssociatedCaptureActive kUserIntentActive{"rec-associated"};
// The inner braces fill the plan's recommendation, which the state for choosing a meeting reads
// back, so the meeting offered there and the plan authorized further down are the same.
const AssociatedRecordingPlan kUserIntentPlan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};

BackgroundUploadWork userIntentRow(std::string id, Phase phase) {
  // The fields left out keep their defaults, so two rows differ by id and phase alone.
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}

// Sets the connection, both permission fields and the runtime together, because the cases that
// build on it expect a recording or a meeting request to be accepted. Call it before any line that
// takes one of the four away, since it overwrites them all.
void userIntentReadyToRecord(AppState& s) {
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.microphonePermission = PermissionStatus::granted;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
}

// A recording of the system mix with a stop operation, 901, and an open stop question, attempt
// 900. ConfirmMicrophoneStop and KeepMicrophoneRecording in everyIntent carry 900 as well, so in
// the sweep they answer this very question.
void quietSystemMixRecording(AppState& s) {
  userIntentReadyToRecord(s);
  s.session = session::Recording{{"system-mix"}};
  s.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  // Two seconds before the clock of the call: 500 s - 2 s = 498 s.
  s.microphoneActivityObservedAt = kUserIntentNow - 2s;
  s.microphoneStopOperation = kUserIntentHeld;
  s.recordingPrompt = prompt::ConfirmStop{kUserIntentAttempt};
}

// One intent of every case, with payloads that match the ids and rows of the states below.
std::vector<UserIntent> everyIntent() {
  // The list is kept by hand, and the sweep counts the distinct variant indexes in it. A new
  // alternative in UserIntentCases therefore needs an entry here; a second entry for a case
  // already present adds runs but does not raise the count. The payloads are meant to hit: attempt
  // 900 answers the questions, rec-a names the failed upload and rec-b the retained backup.
  return {
      intent::BeginPairing{},
      intent::CancelPairing{},
      intent::ShowPermissionExplanation{},
      intent::RequestPermissions{},
      intent::SelectCandidate{{"system-mix"}},
      intent::ConfirmRecording{},
      intent::RequestClaim{},
      intent::StopRecording{},
      intent::FinalizeRecording{},
      intent::RequestManualRecording{},
      intent::ConfirmAdHocRecording{},
      intent::AuthorizeAdHocRecording{kUserIntentAttempt},
      intent::DeclineManualRecording{kUserIntentAttempt},
      intent::CancelAdHocRecording{},
      intent::ContinueOnboarding{},
      intent::ConnectOnboarding{"https://example.com"},
      intent::RequestNotificationAuthorization{},
      intent::DeferNotificationAuthorization{},
      intent::OpenNotificationSettings{},
      intent::SetMonitorsMicrophoneActivity{false},
      intent::SetAskBeforeStartingRecording{false},
      intent::SetStopDelay{RecordingStopDelay::tenMinutes},
      intent::SetAskBeforeStoppingRecording{false},
      intent::SetPlaysNotificationSounds{false},
      intent::SetUploadsAutomatically{false},
      intent::SetKeepsRecordingsOfAnyLength{false},
      intent::ConfirmAutomaticStartOptIn{kUserIntentAttempt},
      intent::DeclineAutomaticStartOptIn{kUserIntentAttempt},
      intent::ConfirmMicrophoneStart{kUserIntentAttempt},
      intent::DeclineMicrophoneStart{kUserIntentAttempt},
      intent::ConfirmMicrophoneStop{kUserIntentAttempt},
      intent::KeepMicrophoneRecording{kUserIntentAttempt},
      intent::RequestAssociatedMeetingContext{},
      intent::SelectAssociatedMeeting{0},
      intent::AuthorizeAssociatedRecording{},
      intent::CancelAssociatedSelection{},
      intent::RetryAssociatedRecordingStart{},
      intent::RetryLateAssociatedCreateReconciliation{},
      intent::AbandonAssociatedRecording{},
      intent::RetryAssociatedAbandon{},
      intent::UseLocalRecordingInstead{},
      intent::DownloadUpdate{},
      intent::DeferUpdate{},
      intent::InstallUpdate{},
      intent::Disconnect{},
      intent::RequestLocalDisconnect{},
      intent::ConfirmLocalDisconnect{},
      intent::CancelLocalDisconnect{},
      intent::RequestQuit{},
      intent::ConfirmQuit{},
      intent::CancelQuit{},
      intent::AcknowledgeUploaded{},
      intent::DismissActionRequired{},
      intent::DismissPermissionExplanation{},
      intent::RetryStop{},
      intent::RetryFinalization{},
      intent::RetryUpload{},
      intent::RetryDisconnect{},
      intent::RetryPairing{},
      intent::UploadAllBackgroundRecordings{},
      intent::RetryBackgroundUpload{"rec-a"},
      intent::RetryBackgroundFinalization{"rec-a"},
      intent::RequestDeleteBackup{"rec-b"},
      intent::ConfirmDeleteBackup{"rec-b"},
      intent::CancelDeleteBackup{},
      intent::RequestDeleteFailedRecording{"rec-a"},
      intent::ConfirmDeleteFailedRecording{"rec-a"},
      intent::CancelDeleteFailedRecording{},
      intent::ReprocessRecording{"rec-b"},
      intent::ReuploadRecordingSource{"rec-b"},
      intent::SaveDeployment{"https://example.com"},
      intent::SaveDeploymentAndBeginPairing{"https://example.com"},
      intent::CancelDeploymentConnect{},
      intent::SetStartAtLogin{true},
      intent::OpenPermissionSettings{PermissionKind::applicationAudio},
  };
}

struct NamedState {
  const char* name;
  // A plain function pointer, to which a lambda without captures converts. Arrangements therefore
  // take their values from the constants and helpers above, not from variables of a test.
  Arrange arrange;
};

// Several entries set more than one flow at once, so an intent can be refused on one ground while
// the fields of another flow are there to be changed by mistake.
const NamedState kRepresentativeStates[] = {
    {"first launch", [](AppState& s) { s.onboarding = OnboardingState::murmletSetup; }},
    {"paired and idle with rows",
     [](AppState& s) {
       userIntentReadyToRecord(s);
       // The background intents name these two rows. With the phases swapped, the upload retry and
       // the failed-recording deletion would meet a retained backup, and the backup intents a
       // failed upload.
       s.backgroundUploads = {userIntentRow("rec-a", Phase::uploadFailed),
                              userIntentRow("rec-b", Phase::backupRetained)};
       // The deletion question is already open for rec-b, so ConfirmDeleteBackup{"rec-b"} finds
       // both its row and its question.
       s.pendingBackupDeletionID = "rec-b";
       s.update = UpdateState::installable;
     }},
    {"pairing",
     [](AppState& s) {
       s.connection = ConnectionState::pairing;
       s.pairingOperation = kUserIntentHeld;
       s.deploymentURL = "https://example.com/";
     }},
    {"quiet system-mix recording with an associated capture",
     [](AppState& s) {
       quietSystemMixRecording(s);
       // Lays an associated capture over the recording that the helper built, so the intents for
       // stopping, answering the microphone question and abandoning meet both flows at once, with
       // a quit question open besides.
       s.recordingOrigin = RecordingOrigin::associated;
       s.associatedCapture = associated::Active{kUserIntentActive};
       s.quit = QuitState::confirmationRequired;
     }},
    {"stopping while disconnecting and asking for permissions",
     [](AppState& s) {
       s.connection = ConnectionState::disconnecting;
       // Request and attempt share 901 here. That is enough for a sweep which compares whole
       // states; the disconnect test at the end tells the two ids apart.
       s.pendingDisconnectOperation = kUserIntentHeld;
       s.disconnectOperation = kUserIntentHeld;
       s.permissions = PermissionsState::requesting;
       s.permissionOperation = kUserIntentHeld;
       s.session = session::Stopping{{"system-mix"}};
       s.quit = QuitState::safeStopping;
     }},
    {"finalizing protected work",
     [](AppState& s) {
       userIntentReadyToRecord(s);
       s.session = session::Finalizing{};
       s.protectedWork = ProtectedWorkState::protected_;
     }},
    {"upload failed",
     [](AppState& s) {
       userIntentReadyToRecord(s);
       s.session = session::ActionRequired{Reason::uploadFailed};
       s.protectedWork = ProtectedWorkState::protected_;
     }},
    {"manual start asked, runtime gone",
     [](AppState& s) {
       userIntentReadyToRecord(s);
       // Has to follow userIntentReadyToRecord, which sets the runtime to prepared. The question
       // holds attempt 900, so AuthorizeAdHocRecording{900} meets a matching question whose
       // runtime is gone.
       s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
       s.session = session::AdHocConfirming{};
       s.recordingPrompt = prompt::ConfirmManualStart{kUserIntentAttempt};
     }},
    {"choosing a meeting",
     [](AppState& s) {
       userIntentReadyToRecord(s);
       // The list beside the recommendation is empty, so index 0 in SelectAssociatedMeeting can
       // mean only the recommendation.
       s.associatedCapture = associated::Selecting{{kUserIntentPlan.recommendation, {}}};
     }},
};

TEST(UserIntentTransitionTest, EveryIntentInRepresentativeStates) {
  const std::vector<UserIntent> intents = everyIntent();
  std::set<std::size_t> cases;
  for (const UserIntent& i : intents) cases.insert(i.index());
  // A set keeps one entry per index, so its size reaches that of the variant only when each
  // alternative occurs at least once. The test stops here otherwise, because a sweep with a gap
  // would pass without having tried the missing intent.
  ASSERT_EQ(cases.size(), std::variant_size_v<UserIntentCases>) << "an intent case is missing";

  for (const NamedState& named : kRepresentativeStates) {
    AppState input;
    // Arranged once per state and reused for the whole list of intents. This works because a
    // transition returns its new state and leaves its argument alone; the comparison of r.state
    // with input below depends on that.
    named.arrange(input);
    for (const UserIntent& i : intents) {
      SCOPED_TRACE(::testing::Message() << named.name << ", intent #" << i.index());
      const TransitionResult r = transitionOnUserIntent(input, i, numberedContext(kUserIntentNow));
      // The sweep pins down only what a refusal does. What chosen acceptances return is checked by
      // the tests that follow.
      if (!r.rejection) continue;
      EXPECT_TRUE(r.effects.empty());
      // Only a manual start whose last step refuses keeps the changes made before that step.
      const bool manualStart =
          i.is<intent::RequestManualRecording>() || i.is<intent::ConfirmAdHocRecording>();
      // The exception is narrow: it takes one of the two intents and this one rejection. The same
      // intents refused for another reason must still return the input unchanged, and even in the
      // excepted case the check above demands that no effect leaves.
      if (!(manualStart && r.rejection == TransitionRejection::recordingPrerequisitesNotMet)) {
        EXPECT_EQ(r.state, input);
      }
    }
  }
}

// A repeated request counts as done and not as refused. The result has no rejection, and the state
// equals the input.
TEST(UserIntentTransitionTest, RequestsAlreadyUnderWayAreAcceptedWithoutChange) {
  struct Case {
    const char* name;
    UserIntent intent;
    Arrange arrange;
  };
  // Each arrangement sets what shows that the request is running or already behind. The monitoring
  // case arranges nothing and so rests on the default AppState having monitoring switched on; if
  // that default changes, the value in the intent has to change with it.
  const Case cases[] = {
      {"beginPairing while pairing", intent::BeginPairing{},
       [](AppState& s) {
         s.connection = ConnectionState::pairing;
         s.pairingOperation = kUserIntentHeld;
       }},
      {"requestPermissions while requesting", intent::RequestPermissions{},
       [](AppState& s) { s.permissions = PermissionsState::requesting; }},
      {"disconnect while disconnecting", intent::Disconnect{},
       [](AppState& s) { s.connection = ConnectionState::disconnecting; }},
      {"retryDisconnect while disconnecting", intent::RetryDisconnect{},
       [](AppState& s) {
         s.connection = ConnectionState::disconnecting;
         // Only the request id is set, while disconnectOperation keeps its default. The
         // disconnecting connection has to be enough to recognize the running attempt; sending
         // another DisconnectFor would fail the comparison.
         s.pendingDisconnectOperation = kUserIntentHeld;
       }},
      {"retryStop while stopping", intent::RetryStop{},
       [](AppState& s) { s.session = session::Stopping{{"x"}}; }},
      {"retryFinalization while finalizing", intent::RetryFinalization{},
       [](AppState& s) { s.session = session::Finalizing{}; }},
      {"retryUpload while uploading", intent::RetryUpload{},
       [](AppState& s) { s.session = session::Uploading{30}; }},
      {"monitoring switched to its own value", intent::SetMonitorsMicrophoneActivity{true},
       [](AppState&) {}},
      {"stopRecording once stopping", intent::StopRecording{},
       [](AppState& s) { s.session = session::Stopping{{"x"}}; }},
      {"stopRecording once uploaded", intent::StopRecording{},
       [](AppState& s) { s.session = session::Uploaded{}; }},
      {"finalizeRecording while uploading", intent::FinalizeRecording{},
       [](AppState& s) { s.session = session::Uploading{30}; }},
      {"requestQuit while a quit is under way", intent::RequestQuit{},
       [](AppState& s) {
         s.session = session::Recording{{"x"}};
         s.quit = QuitState::confirmationRequired;
       }},
      {"continueOnboarding while permissions are asked", intent::ContinueOnboarding{},
       [](AppState& s) {
         s.onboarding = OnboardingState::microphoneSetup;
         // The stored id marks the system question as already asked. Without it, the same
         // onboarding step draws an id and asks, as the two continueOnboarding cases of the next
         // table show.
         s.permissionOperation = kUserIntentHeld;
       }},
      {"continueOnboarding while notifications are asked", intent::ContinueOnboarding{},
       [](AppState& s) {
         s.onboarding = OnboardingState::notificationSetup;
         s.notificationOperation = kUserIntentHeld;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState input;
    c.arrange(input);
    EXPECT_EQ(transitionOnUserIntent(input, c.intent, numberedContext(kUserIntentNow)),
              TransitionResult::accepted(input));
  }
}

using Field = std::optional<Uuid> (*)(const AppState&);

// An answer comes back with the id its effect carried, so it can be matched only if the state
// holds the same one. For BeginPairing the draw gives 1: pairingOperation becomes 1, and
// BeginPairingFor and SchedulePairingDeadline both carry 1, which ties the deadline to this
// pairing and not to an earlier one.
TEST(UserIntentTransitionTest, FreshIdsAreStoredWhereTheirAnswersAreMatched) {
  struct Case {
    const char* name;
    UserIntent intent;
    Arrange arrange;
    Field field;      // where the answer is matched; nullptr when the id only travels
    Field sameId;     // a second field holding the same id, if any
    Effects effects;  // carrying the same id, numberedUuid(1)
  };
  // Known before the call, because each case gets a new context whose first draw is 1. A
  // transition that drew another id first would store numberedUuid(2) and fail its case.
  const Uuid id = numberedUuid(1);
  const Case cases[] = {
      {"saveDeployment",
       intent::SaveDeployment{"example.com"},
       [](AppState&) {},
       [](const AppState& s) { return s.deploymentOperation; },
       nullptr,
       {effect::SaveDeploymentFor{id, "example.com"}}},
      {"saveDeploymentAndBeginPairing",
       intent::SaveDeploymentAndBeginPairing{"HTTPS://Example.com"},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::visible; },
       [](const AppState& s) { return s.deploymentOperation; },
       [](const AppState& s) { return s.connectAfterDeploymentOperation; },
       {effect::SaveDeploymentFor{id, "https://example.com/"}}},
      {"connectOnboarding",
       intent::ConnectOnboarding{"https://example.com:8443"},
       [](AppState& s) { s.onboarding = OnboardingState::murmletSetup; },
       [](const AppState& s) { return s.deploymentOperation; },
       [](const AppState& s) { return s.connectAfterDeploymentOperation; },
       {effect::SaveDeploymentFor{id, "https://example.com:8443/"}}},
      {"beginPairing",
       intent::BeginPairing{},
       [](AppState& s) { s.deploymentURL = "https://example.com/"; },
       [](const AppState& s) { return s.pairingOperation; },
       nullptr,
       {effect::BeginPairingFor{id}, effect::SchedulePairingDeadline{id}}},
      {"retryPairing",
       intent::RetryPairing{},
       [](AppState& s) { s.session = session::ActionRequired{Reason::pairingRetryRequired}; },
       [](const AppState& s) { return s.pairingOperation; },
       nullptr,
       {effect::RetryPairingFor{id}, effect::SchedulePairingDeadline{id}}},
      {"requestPermissions",
       intent::RequestPermissions{},
       [](AppState&) {},
       [](const AppState& s) { return s.permissionOperation; },
       nullptr,
       {effect::RequestSystemPermissionsFor{id}}},
      {"continueOnboarding, microphone",
       intent::ContinueOnboarding{},
       [](AppState& s) { s.onboarding = OnboardingState::microphoneSetup; },
       [](const AppState& s) { return s.permissionOperation; },
       nullptr,
       {effect::RequestSystemPermissionsFor{id}}},
      {"requestNotificationAuthorization",
       intent::RequestNotificationAuthorization{},
       [](AppState&) {},
       [](const AppState& s) { return s.notificationOperation; },
       nullptr,
       {effect::RequestNotificationAuthorization{id}}},
      {"continueOnboarding, notifications",
       intent::ContinueOnboarding{},
       [](AppState& s) { s.onboarding = OnboardingState::notificationSetup; },
       [](const AppState& s) { return s.notificationOperation; },
       nullptr,
       {effect::RequestNotificationAuthorization{id}}},
      {"setStartAtLogin",
       intent::SetStartAtLogin{true},
       [](AppState&) {},
       [](const AppState& s) { return s.startAtLoginOperation; },
       nullptr,
       {effect::SetStartAtLoginFor{id, true}}},
      {"retryDisconnect",
       intent::RetryDisconnect{},
       [](AppState& s) {
         s.connection = ConnectionState::paired;
         // The request id is kept and only the attempt id is drawn, so the expected effect is
         // DisconnectFor with 901 and then 1. Drawing both anew would lose the link to the request
         // being retried.
         s.pendingDisconnectOperation = kUserIntentHeld;
         s.session = session::ActionRequired{Reason::disconnectRetryRequired};
       },
       [](const AppState& s) { return s.disconnectOperation; },
       nullptr,
       {effect::DisconnectFor{kUserIntentHeld, id}}},
      {"confirmLocalDisconnect",
       intent::ConfirmLocalDisconnect{},
       [](AppState& s) {
         s.connection = ConnectionState::paired;
         // The intent answers this question, so the question has to be open first.
         s.localDisconnectConfirmationRequired = true;
       },
       [](const AppState& s) { return s.disconnectOperation; },
       nullptr,
       {effect::InvalidateAdHocRecordingRuntime{}, effect::DisconnectLocallyFor{id}}},
      {"requestManualRecording without asking",
       intent::RequestManualRecording{},
       [](AppState& s) {
         userIntentReadyToRecord(s);
         // With asking switched off, the first draw goes straight into the preparation and its
         // effect. In the asking-first case further down the same intent puts the first draw into
         // the prompt as its attempt, and no effect leaves.
         s.recordingAutomationPreferences.asksBeforeStart = false;
       },
       adHocPreparationOperation,
       nullptr,
       {effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, id, true}}},
      {"confirmMicrophoneStart",
       intent::ConfirmMicrophoneStart{kUserIntentAttempt},
       [](AppState& s) {
         userIntentReadyToRecord(s);
         s.microphoneActivity = microphone_activity::Active{{1, "Meeting App"}};
         // The question holds 900, the attempt that the intent carries. Taking the answer draws a
         // new id, 1, which goes into two fields: the preparation itself and the note that the
         // microphone triggered it.
         s.recordingPrompt = prompt::ConfirmStart{kUserIntentAttempt};
       },
       adHocPreparationOperation,
       [](const AppState& s) { return s.microphoneTriggeredAdHocPreparationOperation; },
       {effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, id, true}}},
      {"requestAssociatedMeetingContext",
       intent::RequestAssociatedMeetingContext{},
       userIntentReadyToRecord,
       [](const AppState& s) -> std::optional<Uuid> {
         // std::get throws std::bad_variant_access if the flow is in another state, so a wrong
         // state fails the test by an exception and not by a comparison of ids.
         return std::get<associated::LoadingContext>(s.associatedCapture).operation;
       },
       nullptr,
       {effect::ResolveAssociatedMeetingContext{id}}},
      {"authorizeAssociatedRecording",
       intent::AuthorizeAssociatedRecording{},
       [](AppState& s) {
         userIntentReadyToRecord(s);
         s.associatedCapture = associated::Confirming{kUserIntentPlan};
       },
       associatedPreparationOperation,
       nullptr,
       {effect::BeginAssociatedRecording{kUserIntentPlan, id, true}}},
      {"retryAssociatedAbandon",
       intent::RetryAssociatedAbandon{},
       [](AppState& s) {
         s.session = session::Recording{{"system-mix"}};
         // The earlier cancellation, 901, ended with an unknown outcome. The retry returns to
         // Cancelling under id 1, and the effect names the same recording with the new id.
         s.associatedCapture = associated::CancellationUnknown{kUserIntentActive, kUserIntentHeld};
       },
       [](const AppState& s) -> std::optional<Uuid> {
         return std::get<associated::Cancelling>(s.associatedCapture).operation;
       },
       nullptr,
       {effect::CancelAssociatedRecording{kUserIntentActive.recordingID, id}}},
      {"setAskBeforeStartingRecording",
       intent::SetAskBeforeStartingRecording{false},
       [](AppState&) {},
       [](const AppState& s) { return attempt(s.recordingPrompt); },
       nullptr,
       {}},
      {"requestManualRecording, asking first",
       intent::RequestManualRecording{},
       userIntentReadyToRecord,
       [](const AppState& s) { return attempt(s.recordingPrompt); },
       nullptr,
       {}},
      {"confirmDeleteBackup",
       intent::ConfirmDeleteBackup{"rec-b"},
       [](AppState& s) {
         s.backgroundUploads = {userIntentRow("rec-b", Phase::backupRetained)};
         // Row, question and intent all name rec-b. The drawn id appears in the effect alone, so
         // both accessors are null and the effects are what shows it.
         s.pendingBackupDeletionID = "rec-b";
       },
       nullptr,
       nullptr,
       {effect::DeleteConfirmedLocalBackup{"rec-b", id}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState input;
    c.arrange(input);
    const TransitionResult r = transitionOnUserIntent(input, c.intent, numberedContext(kUserIntentNow));
    // Stops before the accessors run, since some of them use std::get and would throw on a state
    // that a refusal left unchanged. The trace names the case.
    ASSERT_FALSE(r.rejection);
    if (c.field != nullptr) {
      EXPECT_EQ(c.field(r.state), id);
    }
    if (c.sameId != nullptr) {
      EXPECT_EQ(c.sameId(r.state), id);
    }
    // Equality of vectors includes the order, so an effect that is added, lost or moved fails. For
    // the cases that only open a question the list has to be empty.
    EXPECT_EQ(r.effects, c.effects);
  }
}

// Stands apart from the table because two ids are drawn, and the table knows only numberedUuid(1).
// The order of the draws is part of the expectation: request first, attempt second. Swapped, the
// effect would carry 2 and then 1 and fail.
TEST(UserIntentTransitionTest, DisconnectInvalidatesTheRuntimeThenDisconnectsUnderTwoIds) {
  AppState input;
  userIntentReadyToRecord(input);
  // A preparation is under way, so that its reset has something to clear and shows in the
  // comparison at the end.
  input.adHocRecordingRuntimePreparationOperation = kUserIntentHeld;
  const TransitionResult r =
      transitionOnUserIntent(input, intent::Disconnect{}, numberedContext(kUserIntentNow));

  // The request id stays for every retry; the attempt id is what the answers match.
  const Uuid pending = numberedUuid(1);
  const Uuid attempt = numberedUuid(2);
  EXPECT_EQ(r.effects, (Effects{effect::InvalidateAdHocRecordingRuntime{},
                                effect::DisconnectFor{pending, attempt}}));
  // Starts from a copy of the input and changes five fields. Equality then also proves that
  // nothing else moved, the permissions and the session for instance.
  AppState expected = input;
  expected.connection = ConnectionState::disconnecting;
  expected.pendingDisconnectOperation = pending;
  expected.disconnectOperation = attempt;
  expected.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  expected.adHocRecordingRuntimePreparationOperation.reset();
  EXPECT_EQ(r.state, expected);
  EXPECT_FALSE(r.rejection);
}

}  // namespace
}  // namespace lw
