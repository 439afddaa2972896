/*
 * Turns application states into what the user is shown and compares the result with the expected
 * keys, icons, tones and buttons. Most tests start from a default AppState, change only the fields
 * that matter and call AppPresentation::fromState, which is handed nothing but that state. Tables
 * cover the headline with its actions, the reasons for a failure and the rows for background
 * recordings. Further tests cover the status rows, the menu bar icon, the prompts and the choice
 * of a meeting. Buttons are compared by intent, title and hint, and in their order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "state/AppPresentation.h"

namespace lw {

// Readable failures: the keys and the intent's case position.
static void PrintTo(const MenuActionPresentation& action, std::ostream* os) {
  *os << "(intent #" << action.intent.index() << ", " << action.titleKey << ", " << action.hintKey
      << ")";
}

namespace {

using namespace std::chrono_literals;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;
using Tone = PresentationTone;
using Arrange = void (*)(AppState&);

// One fixed identifier serves wherever a state needs an operation. The parse result is
// dereferenced unchecked, so the literal must stay a valid UUID.
const Uuid kU = *Uuid::parse("00000000-0000-4000-8000-000000000001");

MenuActionPresentation act(UserIntent intent, std::string title, std::string hint) {
  return {std::move(intent), std::move(title), std::move(hint)};
}

// The constants below are the buttons that several cases share. Buttons with the same intent but
// other wording are spelled out in their case, because the keys are part of the comparison.
const MenuActionPresentation kDismiss =
    act(intent::DismissActionRequired{}, "action.dismiss", "hint.dismiss");
const MenuActionPresentation kConnect =
    act(intent::BeginPairing{}, "action.connectLumenwarden", "hint.connectLumenwarden");
const MenuActionPresentation kPermissions =
    act(intent::ShowPermissionExplanation{}, "action.permissions", "hint.permissions");
// A failed local start offers this same intent under the "try again" keys, so that case does not
// use this constant.
const MenuActionPresentation kStart =
    act(intent::RequestManualRecording{}, "action.startRecording", "hint.startRecording");
const MenuActionPresentation kDisconnect =
    act(intent::Disconnect{}, "action.disconnect", "hint.disconnect");
const MenuActionPresentation kStopAndSave =
    act(intent::StopRecording{}, "action.stopAndSave", "hint.stopAndSave");

// Paired, onboarded, permitted and with the local runtime ready: every start is possible.
void readyToRecord(AppState& s) {
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  // This field is what brings the start button. The paired case without it offers only the
  // disconnect, while the unpaired case with it can start a local recording.
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
}

// The first value is the microphone track, the second the system track.
void healthyTracks(AppState& s) { s.trackHealth = {TrackStatus::healthy, TrackStatus::healthy}; }

// One state with everything the main area shows for it. The actions are compared as a list, so a
// missing, additional or reordered button fails the case.
struct Case {
  const char* name;
  // This is a plain function pointer, so the lambdas in the table cannot capture anything. They
  // can still use kU and the helpers, which live at namespace scope.
  Arrange arrange;
  std::string icon;
  Tone tone;
  std::string titleKey;
  std::string detailKey;
  std::vector<MenuActionPresentation> actions;
};

TEST(AppPresentationTest, RepresentativeStates) {
  // Each arrangement begins with the defaults: unpaired, permissions unknown, session idle and no
  // protected work. A field that a case does not mention has that value, which explains the
  // connect and permission buttons in several rows.
  const Case cases[] = {
      {"first launch, not set up",
       [](AppState& s) { s.onboarding = OnboardingState::checking; },
       "circle",
       Tone::neutral,
       "headline.setupRequired",
       "detail.setupRequired",
       {kConnect, kPermissions}},
      {"paired and monitoring",
       readyToRecord,
       "circle",
       Tone::positive,
       "headline.monitoringMicrophone",
       "detail.readyToRecord",
       {kStart, kDisconnect}},
      {"paired, monitoring off, no local runtime",
       [](AppState& s) {
         // The runtime capability stays at its default here, so no start is offered although the
         // permissions are ready. Being paired still makes the tone positive.
         s.connection = ConnectionState::paired;
         s.permissions = PermissionsState::ready;
         s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
       },
       "circle",
       Tone::positive,
       "headline.microphoneMonitoringDisabled",
       "detail.microphoneMonitoringDisabled",
       {kDisconnect}},
      {"local recording only, monitoring off",
       [](AppState& s) {
         // The connection stays unpaired: the tone is neutral, the detail speaks of local
         // recording, and connecting is offered ahead of starting.
         s.permissions = PermissionsState::ready;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
         s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
       },
       "circle",
       Tone::neutral,
       "headline.microphoneMonitoringDisabled",
       "detail.localRecording",
       {kConnect, kStart}},
      {"nothing configured",
       [](AppState& s) { s.permissions = PermissionsState::denied; },
       "circle",
       Tone::neutral,
       "headline.idle",
       "detail.idle",
       {kConnect, kPermissions}},
      {"unpaired recording with a degraded system track",
       [](AppState& s) {
         // A single degraded track is enough for the warning tone and the partial detail. While
         // recording, the connect button is left out even though the installation is unpaired.
         s.permissions = PermissionsState::ready;
         s.session = session::Recording{{"system-mix"}};
         s.trackHealth = {TrackStatus::healthy, TrackStatus::degraded};
       },
       "record.circle",
       Tone::warning,
       "headline.recording",
       "detail.recording.partial",
       {kStopAndSave}},
      {"associated recording, healthy",
       [](AppState& s) {
         readyToRecord(s);
         // Tracks are unknown by default, so a recording that is to look entirely healthy has to
         // say so. Stopping comes before abandoning in the list.
         healthyTracks(s);
         s.session = session::Recording{{"system-mix"}};
         s.associatedCapture = associated::Active{{"rec-12345678"}};
       },
       "record.circle",
       Tone::positive,
       "headline.recording",
       "detail.recording",
       {kStopAndSave, act(intent::AbandonAssociatedRecording{}, "action.abandonAssociated",
                          "hint.abandonAssociated")}},
      {"associated abandon with an unknown outcome",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::Recording{{"system-mix"}};
         // The unanswered cancellation turns the abandon button into a retry of it. Stopping and
         // saving remains possible, because the recording itself is still running.
         s.associatedCapture = associated::CancellationUnknown{{"rec-12345678"}, kU};
       },
       "record.circle",
       Tone::warning,
       "headline.recording",
       "detail.recording.partial",
       {kStopAndSave, act(intent::RetryAssociatedAbandon{}, "action.retryAbandonAssociated",
                          "hint.retryAbandonAssociated")}},
      {"stop failed with work to protect",
       [](AppState& s) {
         // Pairing and permissions are in order, yet neither starting nor disconnecting is
         // offered: until the stop has succeeded, retrying it is the only action.
         readyToRecord(s);
         s.session = session::StopRecovery{{"mic"}};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       "stop.circle",
       Tone::warning,
       "headline.stopRecovery",
       "detail.stopRecovery",
       {act(intent::RetryStop{}, "action.retryStop", "hint.retryStop")}},
      {"stopping",
       [](AppState& s) { s.session = session::Stopping{{"mic"}}; },
       "stop.circle",
       Tone::warning,
       "headline.stopping",
       "detail.stopping",
       {kPermissions}},
      {"candidate",
       [](AppState& s) { s.session = session::Candidate{{"mic"}}; },
       "circle",
       Tone::neutral,
       "headline.candidate",
       "detail.candidate",
       {kPermissions,
        act(intent::ConfirmRecording{}, "action.confirmRecording", "hint.confirmRecording"),
        act(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss")}},
      {"confirming",
       [](AppState& s) {
         // This candidate is confirmed by requesting a claim, whereas the ad-hoc confirmation
         // further down offers no button at all.
         readyToRecord(s);
         s.session = session::Confirming{{"mic"}};
       },
       "circle",
       Tone::neutral,
       "headline.confirming",
       "detail.confirming",
       {act(intent::RequestClaim{}, "action.requestClaim", "hint.requestClaim"),
        act(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss")}},
      {"claiming",
       [](AppState& s) {
         // No action is expected while a claim is under way, not even the disconnect that an idle
         // paired state has.
         readyToRecord(s);
         s.session = session::Claiming{{"mic"}, ClaimState::approved};
       },
       "lock.shield",
       Tone::accent,
       "headline.claiming",
       "detail.claiming",
       {}},
      {"ad-hoc offer without permissions",
       [](AppState& s) {
         // The permissions are left unknown on purpose. The offer then asks for them in place of
         // the start button, and only cancelling stays available.
         s.connection = ConnectionState::paired;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
         s.session = session::AdHocCandidate{};
       },
       "circle",
       Tone::neutral,
       "headline.permissionRequired",
       "detail.permissionRequired",
       {kPermissions, act(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss")}},
      {"ad-hoc offer",
       [](AppState& s) {
         // The button borrows the wording of the ordinary start but carries ConfirmAdHocRecording,
         // so only the intent tells it from kStart.
         readyToRecord(s);
         s.session = session::AdHocCandidate{};
       },
       "circle",
       Tone::neutral,
       "headline.candidate",
       "detail.candidate",
       {act(intent::ConfirmAdHocRecording{}, "action.startRecording", "hint.startRecording"),
        act(intent::CancelAdHocRecording{}, "action.cancel", "hint.dismiss")}},
      {"ad-hoc confirming",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::AdHocConfirming{};
       },
       "circle",
       Tone::neutral,
       "headline.confirming",
       "detail.confirming",
       {}},
      {"ad-hoc preparing",
       [](AppState& s) {
         // Cancelling uses the same intent as for a mere offer, but has keys of its own because a
         // start is already in progress.
         readyToRecord(s);
         s.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kU};
       },
       "gearshape",
       Tone::accent,
       "headline.preparing",
       "detail.preparing",
       {act(intent::CancelAdHocRecording{}, "action.cancelStart", "hint.cancelStart")}},
      {"finalizing",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::Finalizing{};
       },
       "externaldrive.badge.checkmark",
       Tone::accent,
       "headline.finalizing",
       "detail.finalizing",
       {}},
      {"uploading",
       [](AppState& s) {
         // The number does not appear in any key that is compared. The status row test uses 3 and
         // gets its key from the kind of session alone.
         readyToRecord(s);
         s.session = session::Uploading{40};
       },
       "arrow.up.circle",
       Tone::accent,
       "headline.uploading",
       "detail.uploading",
       {}},
      {"uploaded, with work still protected",
       [](AppState& s) {
         // Protected work does not take the disconnect away after an upload has finished, whereas
         // an unavailable service with protected work offers nothing but its dismissal.
         readyToRecord(s);
         s.session = session::Uploaded{};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       "checkmark.circle",
       Tone::positive,
       "headline.uploaded",
       "detail.uploaded",
       {act(intent::AcknowledgeUploaded{}, "action.dismissUploaded", "hint.dismissUploaded"),
        kDisconnect}},
      {"idle with an associated notice",
       [](AppState& s) {
         // The session is idle, so the notice supplies the icon, tone and texts. Its dismissal is
         // put in front of the usual start and disconnect, which stay usable.
         readyToRecord(s);
         s.associatedCaptureNotice = AssociatedCaptureNotice::claimOutcomeUnknown;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome",
       {kDismiss, kStart, kDisconnect}},
      // The notice's dismissal and the session's are one button.
      {"a notice during a dismissable failure",
       [](AppState& s) {
         // The session's failure wins over the notice: the texts are those of the interrupted
         // pairing, not the claim failure that contextFailed would bring. Ready permissions keep
         // the permission button out of the list.
         s.session = session::ActionRequired{Reason::pairingDenied};
         s.associatedCaptureNotice = AssociatedCaptureNotice::contextFailed;
         s.permissions = PermissionsState::ready;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.pairingInterrupted",
       "detail.pairingInterrupted",
       {kDismiss, kConnect}},
      {"pairing failed while work is protected",
       [](AppState& s) {
         // Connecting comes first and dismissing last here, the reverse of the case with a notice.
         // Both orders are part of what is tested.
         s.session = session::ActionRequired{Reason::pairingFailed};
         s.protectedWork = ProtectedWorkState::protected_;
         s.permissions = PermissionsState::ready;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.pairingFailed",
       "detail.pairingFailed",
       {kConnect, kDismiss}},
      // A failed disconnect while paired with recordings in the spool still has a way out.
      {"service unavailable while paired and work is protected",
       [](AppState& s) {
         // The state is otherwise ready to record, so this also shows that the failure withholds
         // the start, and that dismissing is the one way back.
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::serviceUnavailable};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.serviceUnavailable",
       "detail.serviceUnavailable",
       {kDismiss}},
      {"local start failed",
       [](AppState& s) {
         s.permissions = PermissionsState::ready;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
         s.session = session::ActionRequired{Reason::recordingFailed};
         // The detail names this cause instead of the general recording failure. Trying again
         // sends the ordinary manual start, and connecting is offered because the installation is
         // unpaired.
         s.localRecordingStartFailure = LocalRecordingStartFailure::storageUnavailable;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.recordingFailed",
       "detail.localRecordingFailure.storageUnavailable",
       {kConnect, act(intent::RequestManualRecording{}, "action.tryAgain", "hint.tryAgain"),
        kDismiss}},
      {"finalization outcome unknown",
       [](AppState& s) {
         // An unknown outcome shares its texts with other unknown outcomes, so only the button
         // tells that it is the finalization to retry. It cannot be dismissed here.
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::finalizationUnknown};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome",
       {act(intent::RetryFinalization{}, "action.retryFinalization", "hint.retryFinalization")}},
      {"upload failed",
       [](AppState& s) {
         // Like the unknown finalization, a failed upload with protected work leaves one action,
         // its own retry.
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::uploadFailed};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.uploadFailed",
       "detail.uploadFailed",
       {act(intent::RetryUpload{}, "action.retryUpload", "hint.retryUpload")}},
      {"disconnect must be retried",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::disconnectRetryRequired};
         // The disconnect that was begun is still pending under this identifier. The user may
         // retry it or give up on the service's answer and disconnect locally.
         s.pendingDisconnectOperation = kU;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.disconnectUnknown",
       "detail.disconnectUnknown",
       {act(intent::RetryDisconnect{}, "action.retryDisconnect", "hint.retryDisconnect"),
        act(intent::RequestLocalDisconnect{}, "action.disconnectLocally",
            "hint.disconnectLocally")}},
      {"pairing must be retried",
       [](AppState& s) {
         // The installation is unpaired, but the retry takes the place of the ordinary connect
         // button, so the two are not offered side by side.
         s.permissions = PermissionsState::ready;
         s.session = session::ActionRequired{Reason::pairingRetryRequired};
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.pairingRetryRequired",
       "detail.pairingRetryRequired",
       {act(intent::RetryPairing{}, "action.retryPairing", "hint.retryPairing")}},
      {"associated create outcome unknown",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::associatedCreateOutcomeUnknown};
         // The recording context is kept in the state together with the operation, and the only
         // action is to retry that start. Neither a new start nor a disconnect is offered.
         s.associatedCapture = associated::CreateOutcomeUnknown{
             {{"meeting", "Standup", std::nullopt, std::nullopt, "token"}}, kU};
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome",
       {act(intent::RetryAssociatedRecordingStart{}, "action.retryAssociatedStart",
            "hint.retryAssociatedStart")}},
      // Pairing again idled the session: the unsettled create is still offered for a retry.
      {"associated create outcome unknown after pairing again",
       [](AppState& s) {
         readyToRecord(s);
         // With no failed session the headline is the ordinary one, but the tone is neutral
         // instead of positive. The open create also replaces the start and disconnect buttons.
         s.associatedCapture = associated::CreateOutcomeUnknown{
             {{"meeting", "Standup", std::nullopt, std::nullopt, "token"}}, kU};
       },
       "circle",
       Tone::neutral,
       "headline.monitoringMicrophone",
       "detail.readyToRecord",
       {act(intent::RetryAssociatedRecordingStart{}, "action.retryAssociatedStart",
            "hint.retryAssociatedStart")}},
      {"associated create unresolved",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::associatedCreateRecoveryUnresolved};
         // Two ways out are expected: asking again about the late create, or recording locally
         // instead.
         s.associatedCapture = associated::LateCreateReconciliationUnknown{};
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.associatedRecoveryBlocked",
       "detail.associatedRecoveryBlocked",
       {act(intent::RetryLateAssociatedCreateReconciliation{},
            "action.retryAssociatedReconciliation", "hint.retryAssociatedReconciliation"),
        act(intent::UseLocalRecordingInstead{}, "action.useLocalRecording",
            "hint.useLocalRecording")}},
      // The settled cancellation is dismissed, which gives the idle session back.
      {"associated capture cancelled locally, an update offered",
       [](AppState& s) {
         readyToRecord(s);
         s.session = session::ActionRequired{Reason::associatedCancelledLocally};
         // The update buttons stand between the dismissal and the disconnect. No start is offered
         // until the cancellation has been dismissed.
         s.update = UpdateState::available;
       },
       "exclamationmark.triangle",
       Tone::critical,
       "headline.associatedCancelledLocally",
       "detail.associatedCancelledLocally",
       {kDismiss, act(intent::DownloadUpdate{}, "action.downloadUpdate", "hint.downloadUpdate"),
        act(intent::DeferUpdate{}, "action.deferUpdate", "hint.deferUpdate"), kDisconnect}},
      {"update downloaded",
       [](AppState& s) {
         readyToRecord(s);
         // Once downloaded, the update offers installation in place of the download, and deferring
         // stays possible. Starting a recording keeps its place at the front.
         s.update = UpdateState::downloaded;
       },
       "circle",
       Tone::positive,
       "headline.monitoringMicrophone",
       "detail.readyToRecord",
       {kStart, act(intent::InstallUpdate{}, "action.installUpdate", "hint.installUpdate"),
        act(intent::DeferUpdate{}, "action.deferUpdate", "hint.deferUpdate"), kDisconnect}},
      {"update deferred",
       [](AppState& s) {
         readyToRecord(s);
         // A deferred update leaves no trace in the main area: the expected result equals that of
         // a ready state without an update.
         s.update = UpdateState::deferred;
       },
       "circle",
       Tone::positive,
       "headline.monitoringMicrophone",
       "detail.readyToRecord",
       {kStart, kDisconnect}},
      {"choosing a meeting",
       [](AppState& s) {
         readyToRecord(s);
         // While a meeting is being chosen the only action is to cancel the choice, and the tone
         // drops from positive to neutral although the texts stay the same.
         s.associatedCapture = associated::Selecting{};
       },
       "circle",
       Tone::neutral,
       "headline.monitoringMicrophone",
       "detail.readyToRecord",
       {act(intent::CancelAssociatedSelection{}, "action.cancel", "hint.dismiss")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that nothing set by one arrangement reaches the next.
    AppState state;
    c.arrange(state);
    const AppPresentation p = AppPresentation::fromState(state);
    EXPECT_EQ(p.icon, c.icon);
    EXPECT_EQ(p.tone, c.tone);
    EXPECT_EQ(p.titleKey, c.titleKey);
    EXPECT_EQ(p.detailKey, c.detailKey);
    EXPECT_EQ(p.actions, c.actions);
  }
}

// Finds the row by its identifier, not its position. If the row is missing the result is an empty
// string, which no test expects, so the failure is reported without dereferencing the end
// iterator.
std::string connectionShown(const AppPresentation& presentation) {
  const auto connection = std::find_if(presentation.dimensions.begin(), presentation.dimensions.end(),
                                       [](const auto& row) { return row.id == "connection"; });
  return connection == presentation.dimensions.end() ? std::string() : connection->valueKey;
}

// A launch whose restore has not answered does not know the installation unpaired: the window says
// that the connection is being checked, then, once the credential waits for the locked keyring,
// that it waits for the keyring; it offers no pairing in place of the connection it may well have.
TEST(AppPresentationTest, ARestoreWaitingForTheKeyringSaysSoAndOffersNoPairing) {
  AppState state;
  // A bootstrap operation in progress marks the restore as unanswered. The connection itself stays
  // at its unpaired default, which must not be shown as a fact yet.
  state.bootstrapOperation = *Uuid::parse("00000000-0000-4000-8000-000000000070");
  state.permissions = PermissionsState::ready;
  state.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  EXPECT_EQ(connectionShown(AppPresentation::fromState(state)), "connection.restoring");

  // Only the connection row and the detail change because of the wait. The headline remains that
  // of microphone monitoring, since the permissions are ready.
  state.connectionRestoreAwaitsKeychain = true;
  const AppPresentation waiting = AppPresentation::fromState(state);
  EXPECT_EQ(connectionShown(waiting), "connection.awaitingKeychain");
  EXPECT_EQ(waiting.titleKey, "headline.monitoringMicrophone");
  EXPECT_EQ(waiting.detailKey, "detail.awaitingKeychain");
  for (const MenuActionPresentation& action : waiting.actions) {
    // Only the intent is compared, so a pairing button with another title would be caught too.
    EXPECT_NE(action.intent, UserIntent{intent::BeginPairing{}});
  }

  // The same installation once the restore found no credential: not connected, as before.
  state.bootstrapOperation.reset();
  state.connectionRestoreAwaitsKeychain = false;
  const AppPresentation unpaired = AppPresentation::fromState(state);
  // With the restore over, the prepared runtime shows through again and the detail speaks of local
  // recording.
  EXPECT_EQ(unpaired.detailKey, "detail.localRecording");
  EXPECT_EQ(connectionShown(unpaired), "connection.unpaired");
}

// Unpaired and paired idle states have different icons, but any session that is still recording or
// stopping replaces both with the recording icon.
TEST(AppPresentationTest, MenuBarIconFollowsRecordingThenConnection) {
  AppState state;
  EXPECT_EQ(AppPresentation::fromState(state).menuBarIcon,
            (MenuBarIconPresentation{"MenuBarIconDisconnected",
                                     MenuBarIconRenderingIntent::original, false}));
  state.connection = ConnectionState::paired;
  EXPECT_EQ(AppPresentation::fromState(state).menuBarIcon,
            (MenuBarIconPresentation{"MenuBarIcon", MenuBarIconRenderingIntent::template_, false}));

  // The same icon is expected for all six combinations of the three sessions and two connections,
  // so an unpaired recording also gets the icon whose name says connected.
  const MenuBarIconPresentation recording{"MenuBarIconConnectedRecording",
                                          MenuBarIconRenderingIntent::original, true};
  for (const SessionState& session :
       {SessionState{session::Recording{{"mic"}}}, SessionState{session::Stopping{{"mic"}}},
        SessionState{session::StopRecovery{{"mic"}}}}) {
    for (ConnectionState connection : {ConnectionState::paired, ConnectionState::unpaired}) {
      state.session = session;
      state.connection = connection;
      EXPECT_EQ(AppPresentation::fromState(state).menuBarIcon, recording);
      // The icon can also be asked for directly from the state. Both ways must agree, or callers
      // of the two would show different icons.
      EXPECT_EQ(menuBarIconPresentation(state), recording);
    }
  }
}

// Several reasons deliberately share texts: a cancelled, a denied and an expired pairing all read
// as interrupted. The list is written by hand, so a new reason needs its own entry here to be
// covered.
TEST(AppPresentationTest, EveryActionRequiredReasonHasItsKeys) {
  const struct {
    Reason reason;
    const char* title;
    const char* detail;
  } cases[] = {
      {Reason::pairingFailed, "headline.pairingFailed", "detail.pairingFailed"},
      {Reason::claimFailed, "headline.claimFailed", "detail.claimFailed"},
      {Reason::recordingFailed, "headline.recordingFailed", "detail.recordingFailed"},
      {Reason::finalizationFailed, "headline.finalizationFailed", "detail.finalizationFailed"},
      {Reason::finalizationUnknown, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
      {Reason::uploadFailed, "headline.uploadFailed", "detail.uploadFailed"},
      {Reason::unknownExternalOutcome, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
      {Reason::serviceUnavailable, "headline.serviceUnavailable", "detail.serviceUnavailable"},
      {Reason::disconnectFailed, "headline.disconnectFailed", "detail.disconnectFailed"},
      {Reason::disconnectUnknown, "headline.disconnectUnknown", "detail.disconnectUnknown"},
      {Reason::localDisconnectFailed, "headline.localDisconnectFailed",
       "detail.localDisconnectFailed"},
      {Reason::deploymentInvalid, "headline.deploymentInvalid", "detail.deploymentInvalid"},
      {Reason::pairingCancelled, "headline.pairingInterrupted", "detail.pairingInterrupted"},
      {Reason::pairingDenied, "headline.pairingInterrupted", "detail.pairingInterrupted"},
      {Reason::pairingExpired, "headline.pairingInterrupted", "detail.pairingInterrupted"},
      {Reason::pairingIncompatible, "headline.pairingIncompatible", "detail.pairingIncompatible"},
      {Reason::pairingUnsupported, "headline.pairingIncompatible", "detail.pairingIncompatible"},
      {Reason::pairingSecurityRejected, "headline.pairingSecurityRejected",
       "detail.pairingSecurityRejected"},
      {Reason::pairingCallbackUnavailable, "headline.pairingCallbackUnavailable",
       "detail.pairingCallbackUnavailable"},
      {Reason::pairingCallbackUnusable, "headline.pairingCallbackUnusable",
       "detail.pairingCallbackUnusable"},
      {Reason::pairingCredentialPersistenceUnavailable,
       "headline.pairingCredentialPersistenceUnavailable",
       "detail.pairingCredentialPersistenceUnavailable"},
      {Reason::pairingUnknown, "headline.pairingFailed", "detail.pairingFailed"},
      {Reason::pairingRetryRequired, "headline.pairingRetryRequired",
       "detail.pairingRetryRequired"},
      {Reason::disconnectRetryRequired, "headline.disconnectUnknown", "detail.disconnectUnknown"},
      {Reason::associatedContextFailed, "headline.claimFailed", "detail.claimFailed"},
      {Reason::associatedRecordingFailed, "headline.recordingFailed", "detail.recordingFailed"},
      {Reason::associatedClaimUnknown, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
      {Reason::associatedCreateOutcomeUnknown, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
      {Reason::associatedCreateRecoveryUnresolved, "headline.associatedRecoveryBlocked",
       "detail.associatedRecoveryBlocked"},
      {Reason::associatedCancellationRejected, "headline.associatedCancellationRejected",
       "detail.associatedCancellationRejected"},
      {Reason::associatedCancellationUnknown, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
      {Reason::associatedCancelledLocally, "headline.associatedCancelledLocally",
       "detail.associatedCancelledLocally"},
  };
  for (const auto& c : cases) {
    // The trace gives the number of the reason in its enumeration, because the entries have no
    // names.
    SCOPED_TRACE(static_cast<int>(c.reason));
    AppState state;
    state.session = session::ActionRequired{c.reason};
    const AppPresentation p = AppPresentation::fromState(state);
    EXPECT_EQ(p.titleKey, c.title);
    EXPECT_EQ(p.detailKey, c.detail);
    // Icon and tone are not in the table because they are the same for every reason listed; only
    // the texts differ.
    EXPECT_EQ(p.icon, "exclamationmark.triangle");
    EXPECT_EQ(p.tone, Tone::critical);
  }
}

// The first table leaves the session idle, so the texts can only come from the notice. The second
// keeps one failed session and varies the local cause, which changes nothing but the detail.
TEST(AppPresentationTest, NoticesAndLocalStartFailuresBorrowTheirKeys) {
  const struct {
    AssociatedCaptureNotice notice;
    const char* title;
    const char* detail;
  } notices[] = {
      {AssociatedCaptureNotice::contextFailed, "headline.claimFailed", "detail.claimFailed"},
      {AssociatedCaptureNotice::recordingStartFailed, "headline.recordingFailed",
       "detail.recordingFailed"},
      {AssociatedCaptureNotice::claimOutcomeUnknown, "headline.unknownExternalOutcome",
       "detail.unknownExternalOutcome"},
  };
  for (const auto& c : notices) {
    // The state is built anew for each notice, with no session failure that would take precedence
    // over it.
    AppState state;
    state.associatedCaptureNotice = c.notice;
    const AppPresentation p = AppPresentation::fromState(state);
    EXPECT_EQ(p.titleKey, c.title);
    EXPECT_EQ(p.detailKey, c.detail);
  }

  const struct {
    LocalRecordingStartFailure failure;
    const char* detail;
  } failures[] = {
      {LocalRecordingStartFailure::connectionChanged,
       "detail.localRecordingFailure.connectionChanged"},
      {LocalRecordingStartFailure::storageUnavailable,
       "detail.localRecordingFailure.storageUnavailable"},
      {LocalRecordingStartFailure::captureUnavailable,
       "detail.localRecordingFailure.captureUnavailable"},
      {LocalRecordingStartFailure::runtimeUnavailable,
       "detail.localRecordingFailure.runtimeUnavailable"},
      {LocalRecordingStartFailure::unknown, "detail.localRecordingFailure.unknown"},
  };
  for (const auto& c : failures) {
    AppState state;
    state.session = session::ActionRequired{Reason::recordingFailed};
    // The detail follows this field only while the session's reason is recordingFailed.
    state.localRecordingStartFailure = c.failure;
    EXPECT_EQ(AppPresentation::fromState(state).detailKey, c.detail);
    // Only a plain recording failure names the local cause.
    state.session = session::ActionRequired{Reason::associatedRecordingFailed};
    // The local cause is still set from above, yet the associated failure shows the general
    // detail.
    EXPECT_EQ(AppPresentation::fromState(state).detailKey, "detail.recordingFailed");
  }
}

// Drops identifiers and labels, which the default rows have already pinned down, so that the later
// comparison lists only the values in row order.
std::vector<std::string> valueKeys(const AppPresentation& p) {
  std::vector<std::string> keys;
  for (const StateDimensionPresentation& row : p.dimensions) keys.push_back(row.valueKey);
  return keys;
}

// The order is part of the contract: the last loop reads rows by index, so inserting a row ahead
// of them means adjusting those indices as well.
TEST(AppPresentationTest, DimensionsAreTwelveRowsInOrder) {
  AppState state;
  const AppPresentation defaults = AppPresentation::fromState(state);
  // The defaults spell out all three columns of each row. They also document the starting point
  // that the other tests build on.
  const std::vector<StateDimensionPresentation> expected{
      {"connection", "status.connection.label", "connection.unpaired"},
      {"permissions", "status.permissions.label", "permissions.unknown"},
      {"session", "status.session.label", "session.idle"},
      {"update", "status.update.label", "update.none"},
      {"work", "status.work.label", "work.none"},
      {"microphone-activity", "status.microphoneActivity.label", "microphoneActivity.inactive"},
      {"microphone", "status.microphone.label", "track.unknown"},
      {"system", "status.system.label", "track.unknown"},
      {"microphone-permission", "status.microphonePermission.label",
       "permissionStatus.notDetermined"},
      {"application-audio-permission", "status.applicationAudioPermission.label",
       "permissionStatus.notDetermined"},
      {"start-at-login", "status.startAtLogin.label", "startAtLogin.disabled"},
      {"notifications", "status.notifications.label", "notificationStatus.notDetermined"},
  };
  EXPECT_EQ(defaults.dimensions, expected);

  // Every field behind the twelve rows is now moved away from its default, so a row that reads the
  // wrong field shows a wrong value.
  state.connection = ConnectionState::authRequired;
  state.permissions = PermissionsState::awaitingApplicationAudioEvidence;
  state.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kU};
  state.update = UpdateState::deferred;
  state.protectedWork = ProtectedWorkState::protected_;
  // Monitoring off hides what the microphone does.
  state.microphoneActivity = microphone_activity::Active{};
  state.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
  // The two tracks get different values so that swapping them would be noticed: the microphone row
  // must say degraded and the system row failed.
  state.trackHealth = {TrackStatus::degraded, TrackStatus::failed};
  state.microphonePermission = PermissionStatus::granted;
  state.applicationAudioPermission = PermissionStatus::unavailable;
  state.startAtLogin = StartAtLoginStatus::requiresApproval;
  state.notificationAuthorization = NotificationAuthorizationState::authorized;
  EXPECT_EQ(valueKeys(AppPresentation::fromState(state)),
            (std::vector<std::string>{
                "connection.authRequired", "permissions.awaitingApplicationAudioEvidence",
                "session.preparing", "update.deferred", "work.protected",
                "microphoneActivity.disabled", "track.degraded", "track.failed",
                "permissionStatus.granted", "permissionStatus.unavailable",
                "startAtLogin.requiresApproval", "notificationStatus.authorized"}));

  // The activity set above is still active. Switching monitoring back on must bring it into view
  // without setting it again.
  state.recordingAutomationPreferences.monitorsMicrophoneActivity = true;
  // Several sessions share one value: claiming counts as preparing, and a stop that needs recovery
  // counts as stopping.
  const struct {
    SessionState session;
    const char* value;
  } sessions[] = {
      {session::AdHocCandidate{}, "session.candidate"},
      {session::AdHocConfirming{}, "session.confirming"},
      {session::Claiming{{"mic"}}, "session.preparing"},
      {session::StopRecovery{{"mic"}}, "session.stopping"},
      {session::Uploading{3}, "session.uploading"},
      {session::ActionRequired{Reason::claimFailed}, "session.actionRequired"},
      {session::Finalizing{}, "session.finalizing"},
      {session::Uploaded{}, "session.uploaded"},
  };
  for (const auto& c : sessions) {
    state.session = c.session;
    const AppPresentation p = AppPresentation::fromState(state);
    // Counted from zero, row 2 is the session and row 5 the microphone activity. The second check
    // shows that the session does not influence that row.
    EXPECT_EQ(p.dimensions[2].valueKey, c.value);
    EXPECT_EQ(p.dimensions[5].valueKey, "microphoneActivity.active");
  }
}

// Background rows ------------------------------------------------------------------------------

BackgroundUploadWork work(Phase phase) {
  // Everything but the identifier and the phase keeps its default. The identifier must stay the
  // same as in shown() and in the action constants, or no row would match.
  return BackgroundUploadWork{.recordingID = "rec-1", .phase = phase};
}

// Actions on background recordings carry the identifier in their intent, so each button acts on
// its own row and not on the current session.
const MenuActionPresentation kRetryUpload =
    act(intent::RetryBackgroundUpload{"rec-1"}, "action.retryUpload", "hint.retryUpload");
const MenuActionPresentation kRetryFinalization =
    act(intent::RetryBackgroundFinalization{"rec-1"}, "action.retryFinalization",
        "hint.retryFinalization");
const MenuActionPresentation kDeleteFailed =
    act(intent::RequestDeleteFailedRecording{"rec-1"}, "action.deleteFailedRecording",
        "hint.deleteFailedRecording");
// Retained backups offer this deletion, while uploads and finalizations that have not succeeded
// offer the one for failed recordings. The two have different intents and texts.
const MenuActionPresentation kDeleteBackup =
    act(intent::RequestDeleteBackup{"rec-1"}, "action.deleteLocalBackup", "hint.deleteLocalBackup");
const MenuActionPresentation kReupload =
    act(intent::ReuploadRecordingSource{"rec-1"}, "action.reuploadRecordingSource",
        "hint.reuploadRecordingSource");
const MenuActionPresentation kReprocess = act(
    intent::ReprocessRecording{"rec-1"}, "action.reprocessRecording", "hint.reprocessRecording");

// Pairs one piece of background work with the row it should produce. An empty row is a real
// expectation, namely that the recording is not listed.
struct RowCase {
  const char* name;
  BackgroundUploadWork work;
  // Absent when the row is hidden.
  std::optional<BackgroundRecordingPresentation> row;
};

// Builds the expected row from short names: status "pending" becomes
// "recording.transfer.status.pending". The reason is passed as a full key. Duration, start and
// size stay at their defaults, as they do in work(), so the whole rows can be compared.
BackgroundRecordingPresentation shown(std::string status, std::string detail, Tone tone,
                                      std::optional<MenuActionPresentation> action = std::nullopt,
                                      std::optional<MenuActionPresentation> deletion = std::nullopt,
                                      std::optional<std::string> reason = std::nullopt) {
  // Designated initializers must follow the order in which the members are declared, so a
  // reordering of the structure has to be repeated here.
  return {.id = "rec-1",
          .titleKey = "recording.transfer.title",
          .statusKey = "recording.transfer.status." + status,
          .detailKey = "recording.transfer.detail." + detail,
          .tone = tone,
          .action = std::move(action),
          .reasonKey = std::move(reason),
          .deletionAction = std::move(deletion)};
}

// Takes the work by value and returns the changed copy, so a case can be written as one
// expression. The lambdas convert to the function pointer only because they capture nothing.
BackgroundUploadWork with(BackgroundUploadWork w, void (*change)(BackgroundUploadWork&)) {
  change(w);
  return w;
}

TEST(AppPresentationTest, BackgroundRowsByPhase) {
  // For failed uploads the error code acts on the detail and the reason separately.
  // "recovery_blocked" changes both, while "recovery_missing_key" keeps the usual detail and only
  // adds a reason. Work in progress, such as uploading or finalizing, offers neither an action nor
  // a deletion.
  const RowCase cases[] = {
      {"uploading", work(Phase::uploading), shown("uploading", "uploading", Tone::accent)},
      {"upload pending", work(Phase::uploadPending),
       shown("pending", "pending", Tone::neutral, kRetryUpload, kDeleteFailed)},
      {"upload waiting for the keyring", work(Phase::uploadAwaitingKeychain),
       shown("awaitingKeychain", "awaitingKeychain", Tone::neutral, kRetryUpload, kDeleteFailed)},
      {"upload failed", work(Phase::uploadFailed),
       shown("uploadFailed", "uploadFailed", Tone::warning, kRetryUpload, kDeleteFailed)},
      {"upload blocked in recovery",
       with(work(Phase::uploadFailed), [](auto& w) { w.actionErrorCode = "recovery_blocked"; }),
       shown("uploadFailed", "recoveryBlocked", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.localUnavailable")},
      {"upload with a missing key",
       with(work(Phase::uploadFailed), [](auto& w) { w.actionErrorCode = "recovery_missing_key"; }),
       shown("uploadFailed", "uploadFailed", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.missingKey")},
      {"upload with a corrupt part",
       with(work(Phase::uploadFailed),
            [](auto& w) { w.actionErrorCode = "recovery_corrupt_part"; }),
       shown("uploadFailed", "uploadFailed", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.corruptPart")},
      {"upload with a corrupt manifest",
       with(work(Phase::uploadFailed),
            [](auto& w) { w.actionErrorCode = "recovery_corrupt_manifest"; }),
       shown("uploadFailed", "uploadFailed", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.corruptManifest")},
      {"upload with an unsafe layout",
       with(work(Phase::uploadFailed),
            [](auto& w) { w.actionErrorCode = "recovery_unsafe_layout"; }),
       shown("uploadFailed", "uploadFailed", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.localUnavailable")},
      {"upload of another recording's identity",
       with(work(Phase::uploadFailed),
            [](auto& w) { w.actionErrorCode = "recording_identity_mismatch"; }),
       shown("uploadFailed", "identityMismatch", Tone::warning, kRetryUpload, kDeleteFailed,
             "recording.transfer.reason.identityMismatch")},
      {"finalizing", work(Phase::finalizing), shown("finalizing", "finalizing", Tone::accent)},
      {"finalization pending", work(Phase::finalizationPending),
       shown("finalizationPending", "pending", Tone::neutral, kRetryFinalization, kDeleteFailed)},
      {"finalization failed", work(Phase::finalizationFailed),
       shown("finalizationFailed", "finalizationFailed", Tone::warning, kRetryFinalization,
             kDeleteFailed)},
      {"recovery blocked", work(Phase::recoveryBlocked),
       shown("recoveryBlocked", "recoveryBlocked", Tone::critical)},
      {"deleting the backup", work(Phase::deletingBackup),
       shown("deletingBackup", "deletingBackup", Tone::accent)},
      {"backup deletion failed", work(Phase::backupDeletionFailed),
       shown("backupDeletionFailed", "backupDeletionFailed", Tone::critical, std::nullopt,
             act(intent::RequestDeleteBackup{"rec-1"}, "action.retryDeleteLocalBackup",
                 "hint.deleteLocalBackup"))},
      {"deleting the failed recording", work(Phase::deletingFailedRecording),
       shown("deletingFailedRecording", "deletingFailedRecording", Tone::accent)},
      {"failed recording deletion failed", work(Phase::failedRecordingDeletionFailed),
       shown("failedRecordingDeletionFailed", "failedRecordingDeletionFailed", Tone::critical,
             std::nullopt,
             act(intent::RequestDeleteFailedRecording{"rec-1"}, "action.retryDeleteFailedRecording",
                 "hint.deleteFailedRecording"))},
      {"reprocessing", work(Phase::reprocessing),
       shown("reprocessing", "reprocessing", Tone::accent)},
      {"re-uploading the source", work(Phase::reuploadingSource),
       shown("reuploadingSource", "reuploadingSource", Tone::accent)},

      // Retained recordings show only what needs the user.
      {"retained, nothing to do", work(Phase::backupRetained), std::nullopt},
      {"retained and ready",
       with(work(Phase::backupRetained), [](auto& w) { w.serverProcessingState = "ready"; }),
       std::nullopt},
      {"retained and queued",
       with(work(Phase::backupRetained), [](auto& w) { w.serverProcessingState = "queued"; }),
       std::nullopt},
      {"retained, ready, source lost and re-uploadable",
       with(work(Phase::backupRetained),
            [](auto& w) {
              w.serverProcessingState = "ready";
              // Processing that is ready hides the row when nothing else is set. The lost source
              // together with the possible re-upload is what makes it appear, with a warning.
              w.sourceAvailability = "unavailable";
              w.canReupload = true;
            }),
       shown("processingReady", "processingReady", Tone::warning, kReupload, kDeleteBackup)},
      {"retained, processing failed, reprocessable",
       with(work(Phase::backupRetained),
            [](auto& w) {
              // A failed processing is shown with its repair, here reprocessing, because the
              // source is still available and the flag below allows it.
              w.serverProcessingState = "failed";
              w.sourceAvailability = "available";
              w.canReprocess = true;
            }),
       shown("processingFailed", "processingFailed", Tone::warning, kReprocess, kDeleteBackup)},
      {"retained, needs action, not reprocessable",
       with(work(Phase::backupRetained),
            [](auto& w) {
              // "action_required" is presented exactly like "failed". The reprocessing flag stays
              // unset, so the action is missing while the backup can still be deleted.
              w.serverProcessingState = "action_required";
              w.sourceAvailability = "available";
            }),
       shown("processingFailed", "processingFailed", Tone::warning, std::nullopt, kDeleteBackup)},
      {"retained, source must be re-uploaded",
       with(work(Phase::backupRetained),
            [](auto& w) { w.serverProcessingState = "source_reupload_required"; }),
       shown("sourceReuploadRequired", "sourceReuploadRequired", Tone::warning, std::nullopt,
             kDeleteBackup)},
      {"retained, reprocess outcome unknown",
       with(work(Phase::backupRetained),
            [](auto& w) {
              // Status and detail come from different fields: the status follows the server's
              // "processing", the detail follows this error. The action is offered again so that
              // the user can repeat it.
              w.actionErrorCode = "request_outcome_unknown";
              w.serverProcessingState = "processing";
              w.sourceAvailability = "available";
              w.canReprocess = true;
            }),
       shown("processing", "processingActionFailed", Tone::warning, kReprocess, kDeleteBackup)},
      {"retained, deletion needs a sign-in",
       with(work(Phase::backupRetained),
            [](auto& w) { w.actionErrorCode = "authentication_required"; }),
       shown("backupRetained", "deleteAuth", Tone::warning, std::nullopt, kDeleteBackup)},
      {"retained, re-upload refused",
       with(work(Phase::backupRetained),
            [](auto& w) {
              w.actionErrorCode = "source_reupload_required";
              // A value the presentation does not know must not break the row. The status falls
              // back to that of a retained backup, and the detail still comes from the error code.
              w.serverProcessingState = "surprising";
            }),
       shown("backupRetained", "sourceReuploadRequired", Tone::warning, std::nullopt,
             kDeleteBackup)},
      {"removed, nothing to say", work(Phase::backupRemoved), std::nullopt},
      {"removed and ready",
       with(work(Phase::backupRemoved), [](auto& w) { w.serverProcessingState = "ready"; }),
       std::nullopt},
      {"removed and queued",
       with(work(Phase::backupRemoved), [](auto& w) { w.serverProcessingState = "queued"; }),
       shown("processingQueued", "processing", Tone::warning)},
      {"removed, source lost, but no local audio left",
       with(work(Phase::backupRemoved),
            [](auto& w) {
              w.actionErrorCode = "local_cleanup_failed";
              w.sourceAvailability = "unavailable";
              w.canReupload = true;
              // With the local audio gone there is nothing to upload again or delete, so neither
              // button appears although the re-upload flag is set. The row itself stays because of
              // the error.
              w.localAudioRemoved = true;
            }),
       shown("backupRetained", "processingActionFailed", Tone::warning)},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    // Each case is the only entry in the list, so any row found below must come from it.
    state.backgroundUploads = {c.work};
    const AppPresentation p = AppPresentation::fromState(state);
    // For hidden work the list itself must be empty; a row with empty texts would not do.
    if (!c.row) {
      EXPECT_TRUE(p.backgroundRecordings.empty());
      continue;
    }
    // Stops the test if the count is wrong, because the next line would otherwise read past the
    // end of the list.
    ASSERT_EQ(p.backgroundRecordings.size(), 1u);
    const BackgroundRecordingPresentation& row = p.backgroundRecordings[0];
    EXPECT_EQ(row.statusKey, c.row->statusKey);
    EXPECT_EQ(row.detailKey, c.row->detailKey);
    EXPECT_EQ(row.tone, c.row->tone);
    EXPECT_EQ(row.action, c.row->action);
    EXPECT_EQ(row.deletionAction, c.row->deletionAction);
    EXPECT_EQ(row.reasonKey, c.row->reasonKey);
    // The checks above name the field that differs. This one also covers the remaining fields,
    // such as the identifier, the title and the recording facts.
    EXPECT_EQ(row, *c.row);
  }
}

TEST(AppPresentationTest, BackgroundRowsKeepOrderAndCopyTheRecordingFacts) {
  AppState state;
  // Row actions are offered as they are: the rows are shown even while not paired.
  BackgroundUploadWork failed = work(Phase::uploadFailed);
  // A second identifier makes sure that the row and its action take it from the work they
  // describe.
  failed.recordingID = "rec-2";
  failed.durationSeconds = 95;
  failed.startedAt = WallDate(1'700'000'000s);
  failed.audioByteCount = 123'456;
  // The first entry is hidden and shares its identifier with the last. Three pieces of work must
  // therefore give two rows: "rec-2", then the upload of "rec-1".
  state.backgroundUploads = {work(Phase::backupRetained), failed, work(Phase::uploading)};

  const AppPresentation p = AppPresentation::fromState(state);
  ASSERT_EQ(p.backgroundRecordings.size(), 2u);
  const BackgroundRecordingPresentation& first = p.backgroundRecordings[0];
  EXPECT_EQ(first.id, "rec-2");
  EXPECT_EQ(first.titleKey, "recording.transfer.title");
  EXPECT_EQ(first.durationSeconds, 95);
  EXPECT_EQ(first.startedAt, WallDate(1'700'000'000s));
  EXPECT_EQ(first.audioByteCount, 123'456);
  EXPECT_EQ(first.action,
            act(intent::RetryBackgroundUpload{"rec-2"}, "action.retryUpload", "hint.retryUpload"));
  // The identifier alone could also belong to the hidden entry, so the status below confirms that
  // this is the one being uploaded.
  EXPECT_EQ(p.backgroundRecordings[1].id, "rec-1");
  EXPECT_EQ(p.backgroundRecordings[1].statusKey, "recording.transfer.status.uploading");
}

// Goes through three states in a row, each built on the one before: the defaults, everything
// switched on, and finally a permission request in progress.
TEST(AppPresentationTest, FlagsAndPrompts) {
  AppState state;
  // By default nothing is shown, yet the action for the permission explanation is already filled
  // in. Whether the explanation is visible is a separate flag.
  AppPresentation p = AppPresentation::fromState(state);
  EXPECT_FALSE(p.showsQuitConfirmation);
  EXPECT_FALSE(p.showsLocalDisconnectConfirmation);
  EXPECT_FALSE(p.showsPairingProgress);
  EXPECT_FALSE(p.showsPermissionExplanation);
  EXPECT_FALSE(p.permissionExplanationShowsRequestProgress);
  EXPECT_EQ(
      p.permissionExplanationAction,
      act(intent::RequestPermissions{}, "action.requestPermissions", "hint.requestPermissions"));
  EXPECT_TRUE(p.associatedMeetingChoices.empty());
  EXPECT_FALSE(p.isLoadingAssociatedMeetingContext);
  EXPECT_EQ(p.associatedConfirmation, std::nullopt);

  // These fields are independent of each other and are set together, so the flags below must hold
  // side by side.
  state.quit = QuitState::confirmationRequired;
  state.localDisconnectConfirmationRequired = true;
  state.connection = ConnectionState::pairing;
  state.pairingOperation = kU;
  state.permissionExplanation = PermissionExplanationState::visible;
  state.microphonePermission = PermissionStatus::denied;
  state.associatedCapture = associated::LoadingContext{kU};
  p = AppPresentation::fromState(state);
  EXPECT_TRUE(p.showsQuitConfirmation);
  EXPECT_TRUE(p.showsLocalDisconnectConfirmation);
  EXPECT_TRUE(p.showsPairingProgress);
  EXPECT_TRUE(p.showsPermissionExplanation);
  // A refused permission can only be changed in the system settings; the intent stays the same.
  EXPECT_EQ(p.permissionExplanationAction,
            act(intent::RequestPermissions{}, "action.openMicrophoneSettings",
                "hint.openMicrophoneSettings"));
  EXPECT_TRUE(p.isLoadingAssociatedMeetingContext);

  // The connection still says pairing. Without an operation there is no progress to show, so both
  // are needed for the flag.
  state.pairingOperation.reset();
  // While the request runs its button disappears and progress takes its place, even though the
  // microphone permission is still recorded as denied.
  state.permissions = PermissionsState::requesting;
  p = AppPresentation::fromState(state);
  EXPECT_FALSE(p.showsPairingProgress);
  EXPECT_EQ(p.permissionExplanationAction, std::nullopt);
  EXPECT_TRUE(p.permissionExplanationShowsRequestProgress);
}

// The choices are shown only while selecting. Once a meeting is being confirmed they make way for
// its title.
TEST(AppPresentationTest, AssociatedMeetingChoicesAndConfirmation) {
  const MeetingContextRecommendation standup{"calendar_event", "Standup", std::nullopt,
                                             std::nullopt, "t1"};
  const MeetingContextRecommendation review{"meeting", "Review", std::nullopt, std::nullopt, "t2"};
  const MeetingContextRecommendation retro{"meeting", "Retro", std::nullopt, std::nullopt, "t3"};
  AppState state;
  // The recommendation comes first with number 0, then the alternatives in their own order with 1
  // and 2. Each choice shows a title and a kind; the tokens "t1" to "t3" are not part of it.
  state.associatedCapture = associated::Selecting{{standup, {review, retro}}};
  EXPECT_EQ(
      AppPresentation::fromState(state).associatedMeetingChoices,
      (std::vector<AssociatedMeetingChoicePresentation>{
          {0, "Standup", "calendar_event"}, {1, "Review", "meeting"}, {2, "Retro", "meeting"}}));
  // Without a recommendation the alternatives count from 0.
  state.associatedCapture = associated::Selecting{{std::nullopt, {retro}}};
  EXPECT_EQ(AppPresentation::fromState(state).associatedMeetingChoices,
            (std::vector<AssociatedMeetingChoicePresentation>{{0, "Retro", "meeting"}}));

  // Replacing the state leaves nothing of the earlier selection, so the list must be empty and
  // only the title "Review" remains to be confirmed.
  state.associatedCapture = associated::Confirming{{review}};
  const AppPresentation p = AppPresentation::fromState(state);
  EXPECT_TRUE(p.associatedMeetingChoices.empty());
  EXPECT_EQ(p.associatedConfirmation, AssociatedConfirmationPresentation{"Review"});
}

}  // namespace
}  // namespace lw
