/*
 * Checks isIntentAvailable, which answers whether a user intent may be acted on for a given
 * AppState at a given instant. The first test is a table: a row starts from a default AppState,
 * lets a small function change it, and compares the answer with the expected one. Helper functions
 * assign the recurring states, so a row calls its helper first and then overrides single fields.
 * The second test sweeps the numeric range of ActionRequiredReason and checks which reasons can be
 * dismissed, with and without protected work. Rows share constants but no mutable state, so their
 * order does not affect the results.
 */
#include "state/IntentAvailability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Phase = BackgroundUploadWork::Phase;
using Reason = ActionRequiredReason;
using Arrange = void (*)(AppState&);

// Time is passed into the check rather than read from a clock, so rows can sit exactly on a limit,
// down to one nanosecond. At 100 s there is room to subtract the 5 s used below without going
// below zero.
const ContinuousInstant kAvailabilityNow{100s};
// Serves both as the id of a prompt attempt and as the id of a running operation. The result of
// parse is dereferenced without a check, so the literal must stay a well-formed UUID.
const Uuid kAvailabilityU = *Uuid::parse("00000000-0000-4000-8000-000000000001");
// Differs from kAvailabilityU in its last digit. Rows put it in the intent while the prompt in the
// state carries kAvailabilityU, which proves that the ids are compared and not just the kind of
// prompt.
const Uuid kOther = *Uuid::parse("00000000-0000-4000-8000-000000000002");
// Shared by the Confirming, Preparing and CreateOutcomeUnknown rows, so differing results there
// come from the surrounding state and not from the plan. The inner braces hold the same five
// values that meeting("Standup") would give.
const AssociatedRecordingPlan kPlan{{"meeting", "Standup", std::nullopt, std::nullopt, "token"}};
// The same payload goes into Active, Cancelling and CancellationUnknown, so the abandon rows
// differ by the alternative chosen and not by its contents.
const AssociatedCaptureActive kAvailabilityActive{"rec-12345678"};

// Wraps a reason in the ActionRequired alternative and converts it to SessionState, so that rows
// can assign the result straight to the session field.
SessionState required(Reason reason) { return session::ActionRequired{reason}; }

// Varies the label alone; the id and token are the same for all meetings built here. The selection
// rows therefore test position in the list, since the id could not tell two entries apart.
MeetingContextRecommendation meeting(std::string label) {
  return {"meeting", std::move(label), std::nullopt, std::nullopt, "token"};
}

// Leaves permissions and the ad-hoc runtime capability at their defaults. The row for a manual
// recording without runtime relies on this: it uses this helper by itself and expects a refusal.
void paired(AppState& s) { s.connection = ConnectionState::paired; }
// Sets the three conditions that the recording rows build on. Rows call it first and then spoil
// one of them or add a blocking state; called last, it would overwrite a changed connection,
// permission or capability and the row would no longer test what its name says.
void availabilityReadyToRecord(AppState& s) {
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
}
// Builds a recording of the system mix with a stop prompt on screen and a microphone observation 5
// s old, at 95 s on the test's clock. The microphoneActivity field is not touched, because its
// default already counts as quiet. Rows that need an active microphone, another age or another
// candidate change that field after this call.
void quietSystemMix(AppState& s) {
  s.session = session::Recording{{"system-mix"}};
  s.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  s.recordingPrompt = prompt::ConfirmStop{kAvailabilityU};
  s.microphoneActivityObservedAt = kAvailabilityNow - 5s;
}
// Replaces the whole upload list. Passing false for isPaired does not unpair anything; it leaves
// the connection as it was, which in these rows is the unpaired default of a fresh AppState.
void setRows(AppState& s, std::vector<BackgroundUploadWork> list, bool isPaired = true) {
  s.backgroundUploads = std::move(list);
  if (isPaired) s.connection = ConnectionState::paired;
}
// Fields other than the id and phase keep their defaults. Designated initializers must follow
// declaration order, so recordingID has to stay declared before phase in BackgroundUploadWork for
// this to compile.
BackgroundUploadWork availabilityRow(std::string id, Phase phase) {
  return BackgroundUploadWork{.recordingID = std::move(id), .phase = phase};
}
// Fixes the id to "a", which the reprocess and reupload intents also name. Both permission flags
// are set together, and the rows below pass true, so what separates an accepted row from a refused
// one is the phase or the pairing.
BackgroundUploadWork retained(Phase phase, bool allowed, std::string source) {
  BackgroundUploadWork r = availabilityRow("a", phase);
  r.canReprocess = allowed;
  r.canReupload = allowed;
  r.sourceAvailability = std::move(source);
  return r;
}

// One row of the table. The name is printed when the expectation fails, so it should be unique
// enough to find the row by searching.
struct AvailabilityCase {
  const char* name;
  UserIntent intent;
  // A plain function pointer, so a lambda given here cannot capture. It can still use kPlan,
  // kAvailabilityU and the other constants because they live at namespace scope; a local variable
  // of the test would not be reachable from inside it.
  Arrange arrange;
  bool expected;
};

// Holds accepted and refused rows side by side for many intents. Neighbouring rows often differ in
// one field, and that difference is what the pair proves, so keep such pairs together when adding
// or editing rows.
TEST(IntentAvailabilityTest, Table) {
  // Does nothing, so its rows test AppState exactly as it is constructed: unpaired, with no
  // session, prompt, update or running operation. Changing a default member value in AppState can
  // therefore flip these rows without any edit here.
  const Arrange defaults = [](AppState&) {};
  const AvailabilityCase cases[] = {
      // Pairing, permissions and the claimed recording.
      {"beginPairing by default", intent::BeginPairing{}, defaults, true},
      {"beginPairing after revocation", intent::BeginPairing{},
       [](AppState& s) { s.connection = ConnectionState::revoked; }, true},
      {"beginPairing after a failure", intent::BeginPairing{},
       [](AppState& s) { s.session = required(Reason::pairingFailed); }, true},
      {"beginPairing while paired", intent::BeginPairing{}, paired, false},
      {"beginPairing during bootstrap", intent::BeginPairing{},
       [](AppState& s) { s.bootstrapOperation = kAvailabilityU; }, false},
      {"beginPairing during a disconnect", intent::BeginPairing{},
       [](AppState& s) { s.pendingDisconnectOperation = kAvailabilityU; }, false},
      {"beginPairing with the address prompt shown", intent::BeginPairing{},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::visible; }, false},
      {"beginPairing while a retry is pending", intent::BeginPairing{},
       [](AppState& s) { s.session = required(Reason::pairingRetryRequired); }, false},
      {"beginPairing while recording", intent::BeginPairing{},
       [](AppState& s) { s.session = session::Recording{{"c"}}; }, false},
      {"cancelPairing", intent::CancelPairing{},
       [](AppState& s) {
         // Cancelling needs both the pairing state and a running operation. The following row
         // keeps the state, drops the operation and expects a refusal.
         s.connection = ConnectionState::pairing;
         s.pairingOperation = kAvailabilityU;
       },
       true},
      {"cancelPairing without operation", intent::CancelPairing{},
       [](AppState& s) { s.connection = ConnectionState::pairing; }, false},
      {"showPermissionExplanation unknown", intent::ShowPermissionExplanation{}, defaults, true},
      {"showPermissionExplanation denied", intent::ShowPermissionExplanation{},
       [](AppState& s) { s.permissions = PermissionsState::denied; }, true},
      {"showPermissionExplanation ready", intent::ShowPermissionExplanation{},
       [](AppState& s) { s.permissions = PermissionsState::ready; }, false},
      {"requestPermissions never", intent::RequestPermissions{}, availabilityReadyToRecord, false},
      {"selectCandidate", intent::SelectCandidate{{"mic"}}, availabilityReadyToRecord, true},
      {"selectCandidate with an empty id", intent::SelectCandidate{{""}}, availabilityReadyToRecord, false},
      {"selectCandidate awaiting evidence", intent::SelectCandidate{{"mic"}},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Must follow the helper, which would otherwise put the permissions back to ready.
         // Waiting for audio evidence blocks choosing a candidate, although the same permission
         // state is accepted further down for confirming an ad-hoc recording.
         s.permissions = PermissionsState::awaitingApplicationAudioEvidence;
       },
       false},
      {"selectCandidate with a blocked associated create", intent::SelectCandidate{{"mic"}},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Connection, permissions and runtime are all ready here, so the refusal comes from the
         // associated flow alone: a blocked create also holds back an ordinary candidate.
         s.associatedCapture = associated::CreateRecoveryBlocked{};
       },
       false},
      {"confirmRecording", intent::ConfirmRecording{},
       [](AppState& s) { s.session = session::Candidate{{"c"}}; }, true},
      {"confirmRecording idle", intent::ConfirmRecording{}, defaults, false},
      {"requestClaim", intent::RequestClaim{},
       [](AppState& s) {
         // Claiming is tied to the Confirming session as well as to readiness. The candidate in
         // that session is "c", and the intent itself carries no id that would have to match it.
         availabilityReadyToRecord(s);
         s.session = session::Confirming{{"c"}};
       },
       true},
      {"requestClaim unpaired", intent::RequestClaim{},
       [](AppState& s) {
         // Sets the permissions by hand instead of calling the readiness helper, which would also
         // have paired the connection.
         s.permissions = PermissionsState::ready;
         s.session = session::Confirming{{"c"}};
       },
       false},
      {"stopRecording", intent::StopRecording{},
       [](AppState& s) { s.session = session::Recording{{"c"}}; }, true},
      {"stopRecording while stopping", intent::StopRecording{},
       [](AppState& s) { s.session = session::Stopping{{"c"}}; }, false},
      {"finalizeRecording never", intent::FinalizeRecording{},
       [](AppState& s) { s.session = session::Finalizing{}; }, false},

      // Ad-hoc recording.
      {"requestManualRecording", intent::RequestManualRecording{}, availabilityReadyToRecord, true},
      {"requestManualRecording unpaired and without permissions", intent::RequestManualRecording{},
       [](AppState& s) { s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared; },
       true},
      {"requestManualRecording while pairing", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // An unpaired connection is accepted in the row above, yet a pairing in progress is
         // refused even with everything else ready. Ad-hoc recording does not need a pairing; it
         // has to wait while one is being made.
         s.connection = ConnectionState::pairing;
       },
       false},
      {"requestManualRecording without runtime", intent::RequestManualRecording{}, paired, false},
      {"requestManualRecording during onboarding", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Readiness is not enough while onboarding has yet to finish. The accepted rows leave
         // this field at its default, which counts as onboarding being done.
         s.onboarding = OnboardingState::checking;
       },
       false},
      {"requestManualRecording with the address prompt shown", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // The prompt counts as shown after an address was rejected, not just while it is first
         // visible. This matches the cancel row near the end of the table, where an invalid prompt
         // can still be closed.
         s.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
       },
       false},
      {"requestManualRecording after a local start failure", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         s.session = required(Reason::recordingFailed);
         // This field decides the outcome. The reason recordingFailed normally blocks a new manual
         // start, as the next row shows, but when the failure was a local start that never got
         // capture going, the user may try again directly from the error.
         s.localRecordingStartFailure = LocalRecordingStartFailure::captureUnavailable;
       },
       true},
      {"requestManualRecording after another recording failure", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         s.session = required(Reason::recordingFailed);
       },
       false},
      {"requestManualRecording with a pending reconciliation", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // A late reconciliation can wait in the background without holding up an ad-hoc
         // recording. Compare the next row, where the associated flow is loading its context, and
         // the blocked create above, which stops a candidate from being selected.
         s.associatedCapture = associated::LateCreateReconciliationPending{};
       },
       true},
      {"requestManualRecording while loading a meeting context", intent::RequestManualRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Loading a context is an operation in progress, and its result would lead into an
         // associated recording, so a manual start is refused until it ends.
         s.associatedCapture = associated::LoadingContext{kAvailabilityU};
       },
       false},
      {"confirmAdHocRecording awaiting evidence", intent::ConfirmAdHocRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Waiting for application audio evidence is good enough to confirm an ad-hoc candidate,
         // unlike selecting a microphone candidate. Both this override and the session have to
         // come after the helper call.
         s.permissions = PermissionsState::awaitingApplicationAudioEvidence;
         s.session = session::AdHocCandidate{};
       },
       true},
      {"confirmAdHocRecording without permissions", intent::ConfirmAdHocRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Asking for a manual recording was accepted without permissions, but confirming it is
         // not. The permission requirement takes effect at this later step, so the two intents
         // must not share one rule.
         s.permissions = PermissionsState::unknown;
         s.session = session::AdHocCandidate{};
       },
       false},
      {"authorizeAdHocRecording", intent::AuthorizeAdHocRecording{kAvailabilityU},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         s.session = session::AdHocConfirming{};
         // The intent names the attempt it answers, and the prompt in the state has to hold the
         // same id. The next row keeps this state unchanged and sends kOther, which is refused, so
         // a late answer to an old prompt cannot authorize a newer one.
         s.recordingPrompt = prompt::ConfirmManualStart{kAvailabilityU};
       },
       true},
      {"authorizeAdHocRecording for another attempt", intent::AuthorizeAdHocRecording{kOther},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         s.session = session::AdHocConfirming{};
         s.recordingPrompt = prompt::ConfirmManualStart{kAvailabilityU};
       },
       false},
      {"declineManualRecording", intent::DeclineManualRecording{kAvailabilityU},
       [](AppState& s) {
         // No readiness helper is called, because saying no must work without a pairing,
         // permissions or a prepared runtime.
         s.session = session::AdHocConfirming{};
         s.recordingPrompt = prompt::ConfirmManualStart{kAvailabilityU};
       },
       true},
      {"declineManualRecording at the start prompt", intent::DeclineManualRecording{kAvailabilityU},
       [](AppState& s) {
         s.session = session::AdHocConfirming{};
         // The id matches and the session is the same as in the row above; the kind of prompt
         // alone causes the refusal. A start prompt raised by microphone activity has its own
         // decline intent.
         s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU};
       },
       false},
      {"cancelAdHocRecording while preparing", intent::CancelAdHocRecording{},
       [](AppState& s) { s.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, kAvailabilityU}; },
       true},
      {"cancelAdHocRecording idle", intent::CancelAdHocRecording{}, defaults, false},

      // Onboarding and notifications.
      {"continueOnboarding checking", intent::ContinueOnboarding{},
       [](AppState& s) { s.onboarding = OnboardingState::checking; }, false},
      {"continueOnboarding ready", intent::ContinueOnboarding{}, defaults, false},
      {"continueOnboarding microphone step", intent::ContinueOnboarding{},
       [](AppState& s) { s.onboarding = OnboardingState::microphoneSetup; }, true},
      {"continueOnboarding microphone step while asking", intent::ContinueOnboarding{},
       [](AppState& s) {
         // Each onboarding step has its own sign of being busy. The microphone step looks at
         // permissionOperation, so the button cannot start a second request while the first is
         // open.
         s.onboarding = OnboardingState::microphoneSetup;
         s.permissionOperation = kAvailabilityU;
       },
       false},
      {"continueOnboarding notification step while asking", intent::ContinueOnboarding{},
       [](AppState& s) {
         s.onboarding = OnboardingState::notificationSetup;
         // The counterpart for the notification step, which is held back by notificationOperation
         // rather than permissionOperation.
         s.notificationOperation = kAvailabilityU;
       },
       false},
      {"continueOnboarding Murmlet step", intent::ContinueOnboarding{},
       [](AppState& s) { s.onboarding = OnboardingState::murmletSetup; }, true},
      {"continueOnboarding Murmlet step while pairing", intent::ContinueOnboarding{},
       [](AppState& s) {
         s.onboarding = OnboardingState::murmletSetup;
         // This step has no operation id set here; a connection in the pairing state is enough to
         // mark it busy.
         s.connection = ConnectionState::pairing;
       },
       false},
      {"connectOnboarding ignores the address", intent::ConnectOnboarding{"not a url"},
       [](AppState& s) { s.onboarding = OnboardingState::murmletSetup; }, true},
      {"connectOnboarding while saving", intent::ConnectOnboarding{"https://example.org"},
       [](AppState& s) {
         s.onboarding = OnboardingState::murmletSetup;
         // A running save blocks another connect. The address is a well-formed one here, while the
         // row above passes "not a url" and is accepted, so the text is not judged at this stage
         // and must be validated when the intent is handled.
         s.deploymentOperation = kAvailabilityU;
       },
       false},
      {"connectOnboarding while paired", intent::ConnectOnboarding{"https://example.org"},
       [](AppState& s) {
         s.onboarding = OnboardingState::murmletSetup;
         // Calls the helper on top of the onboarding step; since it touches nothing but the
         // connection, the step set before it survives.
         paired(s);
       },
       false},
      {"requestNotificationAuthorization", intent::RequestNotificationAuthorization{}, defaults, true},
      {"requestNotificationAuthorization when authorized", intent::RequestNotificationAuthorization{},
       [](AppState& s) { s.notificationAuthorization = NotificationAuthorizationState::authorized; },
       false},
      {"requestNotificationAuthorization while asking", intent::RequestNotificationAuthorization{},
       [](AppState& s) { s.notificationOperation = kAvailabilityU; }, false},
      {"deferNotificationAuthorization", intent::DeferNotificationAuthorization{},
       [](AppState& s) { s.onboarding = OnboardingState::notificationSetup; }, true},
      {"deferNotificationAuthorization after onboarding", intent::DeferNotificationAuthorization{},
       defaults, false},
      {"openNotificationSettings always", intent::OpenNotificationSettings{},
       [](AppState& s) { s.connection = ConnectionState::disconnecting; }, true},

      // Preferences and prompts.
      {"setMonitorsMicrophoneActivity always", intent::SetMonitorsMicrophoneActivity{false},
       [](AppState& s) { s.session = session::Recording{{"c"}}; }, true},
      {"setAskBeforeStartingRecording always", intent::SetAskBeforeStartingRecording{false},
       defaults, true},
      {"setStopDelay always", intent::SetStopDelay{RecordingStopDelay::immediate}, defaults, true},
      {"setAskBeforeStoppingRecording always", intent::SetAskBeforeStoppingRecording{true},
       defaults, true},
      {"setPlaysNotificationSounds always", intent::SetPlaysNotificationSounds{false}, defaults, true},
      {"setUploadsAutomatically always", intent::SetUploadsAutomatically{false}, defaults, true},
      {"setKeepsRecordingsOfAnyLength always", intent::SetKeepsRecordingsOfAnyLength{false},
       defaults, true},
      {"confirmAutomaticStartOptIn", intent::ConfirmAutomaticStartOptIn{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmAutomaticStartOptIn{kAvailabilityU}; }, true},
      {"confirmAutomaticStartOptIn for another attempt", intent::ConfirmAutomaticStartOptIn{kOther},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmAutomaticStartOptIn{kAvailabilityU}; }, false},
      {"declineAutomaticStartOptIn", intent::DeclineAutomaticStartOptIn{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmAutomaticStartOptIn{kAvailabilityU}; }, true},
      {"declineAutomaticStartOptIn at the start prompt", intent::DeclineAutomaticStartOptIn{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU}; }, false},
      {"confirmMicrophoneStart", intent::ConfirmMicrophoneStart{kAvailabilityU},
       [](AppState& s) {
         // Starting from a microphone prompt needs the matching prompt, an active microphone,
         // permissions and a prepared runtime. The connection stays at its default and the row
         // still expects true, so pairing is not among the conditions.
         s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU};
         s.microphoneActivity = microphone_activity::Active{{1, "Meet"}};
         s.permissions = PermissionsState::ready;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
       },
       true},
      {"confirmMicrophoneStart once capture is denied", intent::ConfirmMicrophoneStart{kAvailabilityU},
       [](AppState& s) {
         s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU};
         s.microphoneActivity = microphone_activity::Active{{1, "Meet"}};
         // Everything else equals the accepted row above. A prompt can outlive the permission it
         // was raised under, so the permission is looked at again when the user answers.
         s.permissions = PermissionsState::denied;
         s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
       },
       false},
      {"confirmMicrophoneStart once the microphone is quiet", intent::ConfirmMicrophoneStart{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU}; }, false},
      {"confirmMicrophoneStart with monitoring off", intent::ConfirmMicrophoneStart{kAvailabilityU},
       [](AppState& s) {
         s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU};
         s.microphoneActivity = microphone_activity::Active{{1, "Meet"}};
         s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
       },
       false},
      {"declineMicrophoneStart at the stop prompt", intent::DeclineMicrophoneStart{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmStop{kAvailabilityU}; }, true},
      {"declineMicrophoneStart at the manual prompt", intent::DeclineMicrophoneStart{kAvailabilityU},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmManualStart{kAvailabilityU}; }, true},
      {"declineMicrophoneStart for another attempt", intent::DeclineMicrophoneStart{kOther},
       [](AppState& s) { s.recordingPrompt = prompt::ConfirmStart{kAvailabilityU}; }, false},
      {"declineMicrophoneStart without a prompt", intent::DeclineMicrophoneStart{kAvailabilityU}, defaults, false},
      {"confirmMicrophoneStop quiet exactly 5 s", intent::ConfirmMicrophoneStop{kAvailabilityU}, quietSystemMix,
       true},
      {"confirmMicrophoneStop quiet 5 s and 1 ns", intent::ConfirmMicrophoneStop{kAvailabilityU},
       [](AppState& s) {
         quietSystemMix(s);
         // The observation lies at 94.999999999 s, which makes it 5.000000001 s old and one
         // nanosecond too old. The row before it uses exactly 5 s and is accepted, so the limit is
         // inclusive; changing the comparison from "at most" to "less than" would break that row.
         s.microphoneActivityObservedAt = kAvailabilityNow - 5s - 1ns;
       },
       false},
      {"confirmMicrophoneStop observed in the future", intent::ConfirmMicrophoneStop{kAvailabilityU},
       [](AppState& s) {
         quietSystemMix(s);
         // The age comes out as minus 1 ns. A check for an age of at most 5 s would let that
         // through, so this row pins the lower bound as well: an observation later than the
         // current instant is not accepted as evidence of quiet.
         s.microphoneActivityObservedAt = kAvailabilityNow + 1ns;
       },
       false},
      {"confirmMicrophoneStop while the microphone is active", intent::ConfirmMicrophoneStop{kAvailabilityU},
       [](AppState& s) {
         quietSystemMix(s);
         // The observation is still within 5 s, but it now reports activity. Freshness and quiet
         // are separate conditions, and both have to hold before the recording may be stopped.
         s.microphoneActivity = microphone_activity::Active{{2, std::nullopt}};
       },
       false},
      {"confirmMicrophoneStop for another candidate", intent::ConfirmMicrophoneStop{kAvailabilityU},
       [](AppState& s) {
         quietSystemMix(s);
         // Overwrites the "system-mix" candidate while the active recording target stays at the
         // global mix. The two no longer describe the same recording, so the prompt must not stop
         // this one.
         s.session = session::Recording{{"mic"}};
       },
       false},
      {"keepMicrophoneRecording", intent::KeepMicrophoneRecording{kAvailabilityU}, quietSystemMix, true},
      {"keepMicrophoneRecording for another attempt", intent::KeepMicrophoneRecording{kOther},
       quietSystemMix, false},

      // Associated recording.
      {"requestAssociatedMeetingContext", intent::RequestAssociatedMeetingContext{}, availabilityReadyToRecord,
       true},
      {"requestAssociatedMeetingContext with a blocked create",
       intent::RequestAssociatedMeetingContext{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // The same block that holds back selecting a candidate also keeps a new meeting context
         // from being requested, even when connection, permissions and runtime are ready.
         s.associatedCapture = associated::CreateRecoveryBlocked{};
       },
       false},
      {"selectAssociatedMeeting -1", intent::SelectAssociatedMeeting{-1},
       [](AppState& s) {
         // The recommendation and the two alternatives make three entries, so valid indices run
         // from 0 to 2. A negative index has to be rejected explicitly; turned into an unsigned
         // value or merely compared with the upper bound, -1 could slip through or wrap.
         s.associatedCapture = associated::Selecting{{meeting("r"), {meeting("a1"), meeting("a2")}}};
       },
       false},
      {"selectAssociatedMeeting last of three", intent::SelectAssociatedMeeting{2},
       [](AppState& s) {
         // Index 2 is the last of three. It is accepted because the recommendation counts as an
         // entry; a bound taken from the two alternatives alone would refuse it.
         s.associatedCapture = associated::Selecting{{meeting("r"), {meeting("a1"), meeting("a2")}}};
       },
       true},
      {"selectAssociatedMeeting past three", intent::SelectAssociatedMeeting{3},
       [](AppState& s) {
         // Index 3 equals the number of entries and is therefore the first one out of range.
         s.associatedCapture = associated::Selecting{{meeting("r"), {meeting("a1"), meeting("a2")}}};
       },
       false},
      {"selectAssociatedMeeting last without recommendation", intent::SelectAssociatedMeeting{1},
       [](AppState& s) {
         // Without a recommendation the two alternatives are all there is, so the last valid index
         // drops to 1.
         s.associatedCapture = associated::Selecting{{std::nullopt, {meeting("a1"), meeting("a2")}}};
       },
       true},
      {"selectAssociatedMeeting past two without recommendation", intent::SelectAssociatedMeeting{2},
       [](AppState& s) {
         // Index 2 was valid with a recommendation and is out of range here. Together with the row
         // above, this shows that an absent recommendation leaves no empty slot in the count.
         s.associatedCapture = associated::Selecting{{std::nullopt, {meeting("a1"), meeting("a2")}}};
       },
       false},
      {"selectAssociatedMeeting while not selecting", intent::SelectAssociatedMeeting{0}, defaults,
       false},
      {"authorizeAssociatedRecording", intent::AuthorizeAssociatedRecording{},
       [](AppState& s) {
         availabilityReadyToRecord(s);
         // Authorizing needs the flow to be at its confirming step on top of readiness; the plan
         // to be recorded travels inside that alternative.
         s.associatedCapture = associated::Confirming{kPlan};
       },
       true},
      {"authorizeAssociatedRecording unpaired", intent::AuthorizeAssociatedRecording{},
       [](AppState& s) {
         s.permissions = PermissionsState::ready;
         // The flow is at the right step and permissions are ready, but the connection was never
         // set. An associated recording needs a pairing, in contrast to a manual one.
         s.associatedCapture = associated::Confirming{kPlan};
       },
       false},
      {"cancelAssociatedSelection while preparing", intent::CancelAssociatedSelection{},
       [](AppState& s) { s.associatedCapture = associated::Preparing{kPlan, kAvailabilityU}; }, true},
      {"cancelAssociatedSelection while active", intent::CancelAssociatedSelection{},
       [](AppState& s) { s.associatedCapture = associated::Active{kAvailabilityActive}; }, false},
      {"retryAssociatedRecordingStart", intent::RetryAssociatedRecordingStart{},
       [](AppState& s) {
         // Session and flow agree here, but the next row leaves the session idle and is accepted
         // too, and a later one keeps this reason with an idle flow and is refused. The unknown
         // outcome stored in the flow is what makes a retry possible; the session reason alone
         // does not.
         s.session = required(Reason::associatedCreateOutcomeUnknown);
         s.associatedCapture = associated::CreateOutcomeUnknown{kPlan, kAvailabilityU};
       },
       true},
      {"retryAssociatedRecordingStart idle after pairing again",
       intent::RetryAssociatedRecordingStart{},
       [](AppState& s) { s.associatedCapture = associated::CreateOutcomeUnknown{kPlan, kAvailabilityU}; },
       true},
      {"retryAssociatedRecordingStart while recording", intent::RetryAssociatedRecordingStart{},
       [](AppState& s) {
         // The flow still holds an unknown outcome that could be retried, but a running recording
         // takes precedence over it.
         s.session = session::Recording{{"c"}};
         s.associatedCapture = associated::CreateOutcomeUnknown{kPlan, kAvailabilityU};
       },
       false},
      {"retryAssociatedRecordingStart with the flow idle", intent::RetryAssociatedRecordingStart{},
       [](AppState& s) { s.session = required(Reason::associatedCreateOutcomeUnknown); }, false},
      {"retryLateAssociatedCreateReconciliation rejected",
       intent::RetryLateAssociatedCreateReconciliation{},
       [](AppState& s) {
         s.session = required(Reason::associatedCreateRecoveryUnresolved);
         // A rejected reconciliation may be retried. The next row has the same session reason and
         // a pending reconciliation, and is refused, so the flow's alternative decides between the
         // two.
         s.associatedCapture = associated::LateCreateReconciliationRejected{};
       },
       true},
      {"retryLateAssociatedCreateReconciliation pending",
       intent::RetryLateAssociatedCreateReconciliation{},
       [](AppState& s) {
         s.session = required(Reason::associatedCreateRecoveryUnresolved);
         s.associatedCapture = associated::LateCreateReconciliationPending{};
       },
       false},
      {"abandonAssociatedRecording", intent::AbandonAssociatedRecording{},
       [](AppState& s) {
         s.session = session::Recording{{"system-mix"}};
         // Abandoning needs an active associated flow and a session that is still recording. The
         // next row changes the session to Stopping and nothing else, and from then on the
         // recording can no longer be abandoned.
         s.associatedCapture = associated::Active{kAvailabilityActive};
       },
       true},
      {"abandonAssociatedRecording while stopping", intent::AbandonAssociatedRecording{},
       [](AppState& s) {
         s.session = session::Stopping{{"system-mix"}};
         s.associatedCapture = associated::Active{kAvailabilityActive};
       },
       false},
      {"retryAssociatedAbandon", intent::RetryAssociatedAbandon{},
       [](AppState& s) {
         s.session = session::Recording{{"system-mix"}};
         // The outcome of the first cancellation is unknown, so it may be sent again. While the
         // flow is still in Cancelling, as in the next row, a retry is refused because the attempt
         // has not settled.
         s.associatedCapture = associated::CancellationUnknown{kAvailabilityActive, kAvailabilityU};
       },
       true},
      {"retryAssociatedAbandon while cancelling", intent::RetryAssociatedAbandon{},
       [](AppState& s) {
         s.session = session::Recording{{"system-mix"}};
         s.associatedCapture = associated::Cancelling{kAvailabilityActive, kAvailabilityU};
       },
       false},
      {"useLocalRecordingInstead blocked", intent::UseLocalRecordingInstead{},
       [](AppState& s) {
         s.session = required(Reason::associatedCreateRecoveryUnresolved);
         s.associatedCapture = associated::CreateRecoveryBlocked{};
       },
       true},
      {"useLocalRecordingInstead pending", intent::UseLocalRecordingInstead{},
       [](AppState& s) {
         s.session = required(Reason::associatedCreateRecoveryUnresolved);
         // Falling back to a local recording is allowed while reconciliation is pending, even
         // though retrying that reconciliation is not. The user is thus not stuck waiting for it.
         s.associatedCapture = associated::LateCreateReconciliationPending{};
       },
       true},
      {"useLocalRecordingInstead with the flow idle", intent::UseLocalRecordingInstead{},
       [](AppState& s) { s.session = required(Reason::associatedCreateRecoveryUnresolved); }, false},
      {"useLocalRecordingInstead blocked, session idle", intent::UseLocalRecordingInstead{},
       [](AppState& s) { s.associatedCapture = associated::CreateRecoveryBlocked{}; }, true},
      {"useLocalRecordingInstead blocked while recording", intent::UseLocalRecordingInstead{},
       [](AppState& s) {
         s.session = session::Recording{{"system-mix"}};
         // With an idle session a blocked create still offers the local fallback, as the row above
         // shows. Here a recording is already running, and the fallback is refused.
         s.associatedCapture = associated::LateCreateReconciliationUnknown{};
       },
       false},

      // Update, disconnect and quit.
      {"downloadUpdate", intent::DownloadUpdate{},
       [](AppState& s) { s.update = UpdateState::available; }, true},
      {"downloadUpdate when downloaded", intent::DownloadUpdate{},
       [](AppState& s) { s.update = UpdateState::downloaded; }, false},
      {"deferUpdate installable", intent::DeferUpdate{},
       [](AppState& s) { s.update = UpdateState::installable; }, true},
      {"deferUpdate without update", intent::DeferUpdate{}, defaults, false},
      {"installUpdate", intent::InstallUpdate{},
       [](AppState& s) { s.update = UpdateState::downloaded; }, true},
      {"installUpdate with protected work", intent::InstallUpdate{},
       [](AppState& s) {
         s.update = UpdateState::downloaded;
         // Protected work blocks an installation even though the update is downloaded and no
         // session is open.
         s.protectedWork = ProtectedWorkState::protected_;
       },
       false},
      {"installUpdate with a session", intent::InstallUpdate{},
       [](AppState& s) {
         s.update = UpdateState::installable;
         // An uploaded session is finished, yet it still holds back the installation. The session
         // has to be idle, so the result must be acknowledged first.
         s.session = session::Uploaded{};
       },
       false},
      {"disconnect", intent::Disconnect{}, paired, true},
      {"disconnect uploaded with protected work", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.session = session::Uploaded{};
         // Protected work does not block a disconnect once the session is uploaded. The next two
         // rows show where it does matter: after an upload failure the answer is no with protected
         // work and yes without it.
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"disconnect after an upload failure with protected work", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::uploadFailed);
         s.protectedWork = ProtectedWorkState::protected_;
       },
       false},
      {"disconnect after an upload failure", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::uploadFailed);
       },
       true},
      {"disconnect while recording", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.session = session::Recording{{"c"}};
       },
       false},
      {"disconnect with a pending disconnect to retry", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.pendingDisconnectOperation = kAvailabilityU;
         // The disconnect that is already pending belongs to the retry intent, which accepts this
         // same state further down. Refusing the plain intent keeps a second disconnect from being
         // started beside it.
         s.session = required(Reason::disconnectRetryRequired);
       },
       false},
      {"disconnect with a pending disconnect whose question went", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         // The operation is still pending, but the session no longer asks for a retry. The plain
         // intent is allowed again in this case; otherwise the user would have no way to finish
         // the disconnect, since the retry intent depends on the question being shown.
         s.pendingDisconnectOperation = kAvailabilityU;
       },
       true},
      {"disconnect with a blocked associated create", intent::Disconnect{},
       [](AppState& s) {
         paired(s);
         s.associatedCapture = associated::CreateRecoveryBlocked{};
       },
       false},
      {"disconnect unpaired", intent::Disconnect{}, defaults, false},
      {"requestLocalDisconnect", intent::RequestLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::disconnectRetryRequired);
       },
       true},
      {"requestLocalDisconnect after a local failure", intent::RequestLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         // A failed local disconnect can be requested again, so this reason is accepted next to
         // disconnectRetryRequired.
         s.session = required(Reason::localDisconnectFailed);
       },
       true},
      {"requestLocalDisconnect while confirming", intent::RequestLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::disconnectRetryRequired);
         // The confirmation is already being asked, so requesting it once more is refused; from
         // here the confirm and cancel intents take over.
         s.localDisconnectConfirmationRequired = true;
       },
       false},
      {"requestLocalDisconnect during an attempt", intent::RequestLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::disconnectRetryRequired);
         // This is disconnectOperation, an attempt now running, and not
         // pendingDisconnectOperation, which marks a disconnect that has still to be completed.
         // The fields mean different things to the check, so do not swap them in these rows.
         s.disconnectOperation = kAvailabilityU;
       },
       false},
      {"confirmLocalDisconnect", intent::ConfirmLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         // The flag alone opens the confirmation; no session reason is needed. The row after it is
         // paired without the flag and is refused.
         s.localDisconnectConfirmationRequired = true;
       },
       true},
      {"confirmLocalDisconnect unasked", intent::ConfirmLocalDisconnect{}, paired, false},
      {"cancelLocalDisconnect", intent::CancelLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         s.localDisconnectConfirmationRequired = true;
       },
       true},
      {"cancelLocalDisconnect during an attempt", intent::CancelLocalDisconnect{},
       [](AppState& s) {
         paired(s);
         s.localDisconnectConfirmationRequired = true;
         // Once an attempt runs, even backing out is refused, although the confirmation flag is
         // still set.
         s.disconnectOperation = kAvailabilityU;
       },
       false},
      {"requestQuit never", intent::RequestQuit{}, defaults, false},
      {"confirmQuit never", intent::ConfirmQuit{},
       [](AppState& s) { s.quit = QuitState::confirmationRequired; }, false},
      {"cancelQuit never", intent::CancelQuit{},
       [](AppState& s) { s.quit = QuitState::confirmationRequired; }, false},

      // Acknowledgements and retries.
      {"acknowledgeUploaded", intent::AcknowledgeUploaded{},
       [](AppState& s) { s.session = session::Uploaded{}; }, true},
      {"acknowledgeUploaded idle", intent::AcknowledgeUploaded{}, defaults, false},
      {"dismissActionRequired with a notice while recording", intent::DismissActionRequired{},
       [](AppState& s) {
         s.session = session::Recording{{"c"}};
         // The session is recording and not asking for any action. The notice alone makes
         // dismissing available, so a message about a failed context can be cleared without
         // waiting for the recording to end.
         s.associatedCaptureNotice = AssociatedCaptureNotice::contextFailed;
       },
       true},
      {"dismissActionRequired pairing failure", intent::DismissActionRequired{},
       [](AppState& s) { s.session = required(Reason::pairingFailed); }, true},
      {"dismissActionRequired pairing failure with protected work", intent::DismissActionRequired{},
       [](AppState& s) {
         s.session = required(Reason::pairingFailed);
         // Protected work does not stop the dismissal. The sweep in the second test checks the
         // same for the whole range of reasons.
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"dismissActionRequired recording failure with protected work", intent::DismissActionRequired{},
       [](AppState& s) {
         s.session = required(Reason::recordingFailed);
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"dismissActionRequired upload failure", intent::DismissActionRequired{},
       [](AppState& s) { s.session = required(Reason::uploadFailed); }, false},
      {"dismissActionRequired idle", intent::DismissActionRequired{}, defaults, false},
      {"dismissPermissionExplanation never", intent::DismissPermissionExplanation{},
       [](AppState& s) { s.permissionExplanation = PermissionExplanationState::visible; }, false},
      {"retryStop", intent::RetryStop{},
       [](AppState& s) {
         // A retry of the stop needs the recovery session together with protected work. Without
         // that work there is nothing left to finish, and the next row expects a refusal.
         s.session = session::StopRecovery{{"c"}};
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"retryStop without protected work", intent::RetryStop{},
       [](AppState& s) { s.session = session::StopRecovery{{"c"}}; }, false},
      {"retryFinalization unknown outcome", intent::RetryFinalization{},
       [](AppState& s) {
         // An unknown outcome may be retried with protected work present. The next row has a plain
         // finalization failure without such work and is refused.
         s.session = required(Reason::finalizationUnknown);
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"retryFinalization without protected work", intent::RetryFinalization{},
       [](AppState& s) { s.session = required(Reason::finalizationFailed); }, false},
      {"retryUpload", intent::RetryUpload{},
       [](AppState& s) {
         s.session = required(Reason::uploadFailed);
         s.protectedWork = ProtectedWorkState::protected_;
       },
       true},
      {"retryUpload after a finalization failure", intent::RetryUpload{},
       [](AppState& s) {
         // Each failure has its own retry. Protected work is present, but the failed step was
         // finalization, so the upload retry does not apply.
         s.session = required(Reason::finalizationFailed);
         s.protectedWork = ProtectedWorkState::protected_;
       },
       false},
      {"retryDisconnect", intent::RetryDisconnect{},
       [](AppState& s) {
         paired(s);
         // The pending operation is what gets retried. The next row keeps the connection and the
         // reason, drops the id, and is refused.
         s.pendingDisconnectOperation = kAvailabilityU;
         s.session = required(Reason::disconnectRetryRequired);
       },
       true},
      {"retryDisconnect without pending operation", intent::RetryDisconnect{},
       [](AppState& s) {
         paired(s);
         s.session = required(Reason::disconnectRetryRequired);
       },
       false},
      {"retryPairing", intent::RetryPairing{},
       [](AppState& s) { s.session = required(Reason::pairingCredentialPersistenceUnavailable); },
       true},
      {"retryPairing revoked", intent::RetryPairing{},
       [](AppState& s) {
         // A revoked connection does not rule out a new attempt at pairing, whereas the next row
         // shows that one already in progress does.
         s.connection = ConnectionState::revoked;
         s.session = required(Reason::pairingRetryRequired);
       },
       true},
      {"retryPairing while pairing", intent::RetryPairing{},
       [](AppState& s) {
         s.connection = ConnectionState::pairing;
         s.session = required(Reason::pairingRetryRequired);
       },
       false},

      // Background uploads.
      {"uploadAllBackgroundRecordings", intent::UploadAllBackgroundRecordings{},
       [](AppState& s) {
         // One row that can be uploaded is enough to offer the bulk action. The failed upload "b"
         // is the one that counts; the retained backup "a" does not, as the row with a pending
         // deletion makes clear.
         setRows(s, {availabilityRow("a", Phase::backupRetained), availabilityRow("b", Phase::uploadFailed)});
       },
       true},
      {"uploadAllBackgroundRecordings unpaired", intent::UploadAllBackgroundRecordings{},
       [](AppState& s) { setRows(s, {availabilityRow("b", Phase::uploadFailed)}, false); }, false},
      {"uploadAllBackgroundRecordings only row awaits deletion",
       intent::UploadAllBackgroundRecordings{},
       [](AppState& s) {
         // The failed upload "b" would qualify, but its deletion is being asked about, so it is
         // left out. What remains is "c", a retained backup, which does not count as waiting for
         // upload, and so nothing is left to send.
         setRows(s, {availabilityRow("b", Phase::uploadFailed), availabilityRow("c", Phase::backupRetained)});
         s.pendingFailedRecordingDeletionID = "b";
       },
       false},
      {"retryBackgroundUpload", intent::RetryBackgroundUpload{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::uploadPending)}); }, true},
      {"retryBackgroundUpload of a finalization failure", intent::RetryBackgroundUpload{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::finalizationFailed)}); }, false},
      {"retryBackgroundUpload of another row", intent::RetryBackgroundUpload{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("b", Phase::uploadFailed)}); }, false},
      {"retryBackgroundFinalization", intent::RetryBackgroundFinalization{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::finalizationFailed)}); }, true},
      {"retryBackgroundFinalization of an upload failure", intent::RetryBackgroundFinalization{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::uploadFailed)}); }, false},
      {"requestDeleteBackup", intent::RequestDeleteBackup{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::backupRetained)}, false); }, true},
      {"requestDeleteBackup while another is pending", intent::RequestDeleteBackup{"a"},
       [](AppState& s) {
         setRows(s, {availabilityRow("a", Phase::backupRetained)});
         // The pending id names a different recording, yet the request for "a" is refused. One
         // deletion question can be open at a time, which the single id field also implies.
         s.pendingBackupDeletionID = "other";
       },
       false},
      {"requestDeleteBackup when removed", intent::RequestDeleteBackup{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::backupRemoved)}); }, false},
      {"confirmDeleteBackup never", intent::ConfirmDeleteBackup{"a"},
       [](AppState& s) {
         setRows(s, {availabilityRow("a", Phase::backupRetained)});
         // The ids match and the backup exists, and still the answer is no. Confirming and
         // cancelling a deletion are not offered through this check, just like the quit intents
         // above.
         s.pendingBackupDeletionID = "a";
       },
       false},
      {"cancelDeleteBackup never", intent::CancelDeleteBackup{},
       [](AppState& s) { s.pendingBackupDeletionID = "a"; }, false},
      {"requestDeleteFailedRecording", intent::RequestDeleteFailedRecording{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::uploadFailed)}, false); }, true},
      {"requestDeleteFailedRecording while another is pending",
       intent::RequestDeleteFailedRecording{"a"},
       [](AppState& s) {
         setRows(s, {availabilityRow("a", Phase::uploadFailed)});
         // Failed recordings follow the same one-question rule as backups but keep their pending
         // id in a separate field.
         s.pendingFailedRecordingDeletionID = "other";
       },
       false},
      {"requestDeleteFailedRecording of a retained backup", intent::RequestDeleteFailedRecording{"a"},
       [](AppState& s) { setRows(s, {availabilityRow("a", Phase::backupRetained)}); }, false},
      {"confirmDeleteFailedRecording never", intent::ConfirmDeleteFailedRecording{"a"},
       [](AppState& s) {
         setRows(s, {availabilityRow("a", Phase::uploadFailed)});
         // Mirrors the backup case: a matching pending id does not make the confirm intent
         // available here.
         s.pendingFailedRecordingDeletionID = "a";
       },
       false},
      {"cancelDeleteFailedRecording never", intent::CancelDeleteFailedRecording{},
       [](AppState& s) { s.pendingFailedRecordingDeletionID = "a"; }, false},
      {"reprocessRecording", intent::ReprocessRecording{"a"},
       [](AppState& s) { setRows(s, {retained(Phase::backupRemoved, true, "available")}); }, true},
      {"reprocessRecording unpaired", intent::ReprocessRecording{"a"},
       [](AppState& s) { setRows(s, {retained(Phase::backupRemoved, true, "available")}, false); },
       false},
      {"reuploadRecordingSource", intent::ReuploadRecordingSource{"a"},
       [](AppState& s) { setRows(s, {retained(Phase::backupRetained, true, "unavailable")}); }, true},
      {"reuploadRecordingSource without local backup", intent::ReuploadRecordingSource{"a"},
       [](AppState& s) { setRows(s, {retained(Phase::backupRemoved, true, "unavailable")}); }, false},

      // Deployment and system settings.
      {"saveDeployment", intent::SaveDeployment{"https://example.org"}, defaults, true},
      {"saveDeployment while pairing", intent::SaveDeployment{"https://example.org"},
       [](AppState& s) { s.pairingOperation = kAvailabilityU; }, false},
      {"saveDeployment while paired", intent::SaveDeployment{"https://example.org"}, paired, false},
      {"saveDeployment while a pairing retry is pending", intent::SaveDeployment{"https://example.org"},
       [](AppState& s) { s.session = required(Reason::pairingRetryRequired); }, false},
      {"saveDeployment during a disconnect", intent::SaveDeployment{"https://example.org"},
       [](AppState& s) { s.pendingDisconnectOperation = kAvailabilityU; }, false},
      {"saveDeploymentAndBeginPairing", intent::SaveDeploymentAndBeginPairing{"https://example.org"},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::visible; }, true},
      {"saveDeploymentAndBeginPairing after an invalid address",
       intent::SaveDeploymentAndBeginPairing{"x"},
       [](AppState& s) {
         s.deploymentConnectPrompt = DeploymentConnectPromptState::invalid;
         // A rejected address leaves both the invalid prompt and a session reason behind. Saving
         // must remain possible in that state, or the user could not correct the address.
         s.session = required(Reason::deploymentInvalid);
       },
       true},
      {"saveDeploymentAndBeginPairing without prompt",
       intent::SaveDeploymentAndBeginPairing{"https://example.org"}, defaults, false},
      {"saveDeploymentAndBeginPairing during bootstrap",
       intent::SaveDeploymentAndBeginPairing{"https://example.org"},
       [](AppState& s) {
         s.deploymentConnectPrompt = DeploymentConnectPromptState::visible;
         // The prompt is visible, but bootstrap is still running, and that holds back saving with
         // pairing just as it holds back pairing itself.
         s.bootstrapOperation = kAvailabilityU;
       },
       false},
      {"saveDeploymentAndBeginPairing while saving",
       intent::SaveDeploymentAndBeginPairing{"https://example.org"},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::saving; }, false},
      {"cancelDeploymentConnect", intent::CancelDeploymentConnect{},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::invalid; }, true},
      {"cancelDeploymentConnect while saving", intent::CancelDeploymentConnect{},
       [](AppState& s) { s.deploymentConnectPrompt = DeploymentConnectPromptState::saving; }, false},
      {"setStartAtLogin", intent::SetStartAtLogin{true}, defaults, true},
      {"setStartAtLogin while changing", intent::SetStartAtLogin{false},
       [](AppState& s) { s.startAtLoginOperation = kAvailabilityU; }, false},
      {"openPermissionSettings never", intent::OpenPermissionSettings{PermissionKind::microphone},
       defaults, false},
  };

  for (const auto& c : cases) {
    // Constructed anew for each row, so nothing a previous arrange function set can leak into the
    // next one.
    AppState state;
    c.arrange(state);
    // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run reports all
    // failing rows; the name identifies them, because the line number in the failure message is
    // the same for all.
    EXPECT_EQ(isIntentAvailable(c.intent, state, kAvailabilityNow), c.expected) << c.name;
  }
}

// Dismissing only idles the session, so protected work in the spool does not hold it back.
TEST(IntentAvailabilityTest, DismissableReasonsWhateverProtectedWork) {
  // Reasons not listed are expected to be refused, among them uploadFailed, pairingRetryRequired
  // and localDisconnectFailed, which have their own retry or follow-up intents in the table above.
  // A new reason that may be dismissed must be added here.
  const std::set<Reason> dismissable = {
      Reason::pairingFailed,
      Reason::claimFailed,
      Reason::recordingFailed,
      Reason::unknownExternalOutcome,
      Reason::serviceUnavailable,
      Reason::disconnectFailed,
      Reason::disconnectUnknown,
      Reason::deploymentInvalid,
      Reason::pairingCancelled,
      Reason::pairingDenied,
      Reason::pairingExpired,
      Reason::pairingIncompatible,
      Reason::pairingUnsupported,
      Reason::pairingSecurityRejected,
      Reason::pairingCallbackUnavailable,
      Reason::pairingCallbackUnusable,
      Reason::pairingUnknown,
      Reason::associatedContextFailed,
      Reason::associatedClaimUnknown,
      Reason::associatedRecordingFailed,
      Reason::associatedCancellationRejected,
      Reason::associatedCancellationUnknown,
      Reason::associatedCancelledLocally,
  };
  // Casting from int visits all reasons as long as the enumerators run without gaps from 0 and
  // associatedCancelledLocally stays the last. A reason added after it would not be visited until
  // this bound is moved; one added before it is picked up at once and expected to be refused
  // unless it is in the set.
  for (int i = 0; i <= static_cast<int>(Reason::associatedCancelledLocally); ++i) {
    const auto reason = static_cast<Reason>(i);
    // Both values are compared with the same expectation, so a rule that made dismissal depend on
    // protected work would fail for one of them.
    for (const auto work : {ProtectedWorkState::none, ProtectedWorkState::protected_}) {
      AppState state;
      state.session = required(reason);
      state.protectedWork = work;
      // The failure text prints the reason as its number i, since a scoped enum has no stream
      // output by itself; count from the first enumerator to find the reason.
      EXPECT_EQ(isIntentAvailable(intent::DismissActionRequired{}, state, kAvailabilityNow),
                dismissable.contains(reason))
          << i << (work == ProtectedWorkState::none ? " unprotected" : " protected");
    }
  }
  // An abandoned recording's reason waits until its cancellation has settled.
  AppState settling;
  settling.session = required(Reason::associatedCancellationUnknown);
  // The loop above accepts this very reason with the associated flow at its default. The
  // Cancelling state is the one thing added here, so it alone turns the answer to no; dismissing
  // now would idle the session while the cancellation is still running.
  settling.associatedCapture = associated::Cancelling{kAvailabilityActive, kAvailabilityU};
  EXPECT_FALSE(isIntentAvailable(intent::DismissActionRequired{}, settling, kAvailabilityNow));
}

}  // namespace
}  // namespace lw
