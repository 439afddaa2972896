// Random walks over the two pure transitions, driven as the coordinator drives them: from the
// start-up state the walk takes the intents a user can send, answers pending effects as services
// would (success, failure, open outcome, or a stale repeat of an earlier answer) and injects what
// arrives unasked (connection loss, permission changes, microphone activity, launch reports).
// After each walk, with success answers alone, the app must come to rest, a running recording
// must stop, and quitting must end the app, each within a bounded number of steps.
//
// LW_STATE_WALK_SEED, LW_STATE_WALKS and LW_STATE_WALK_STEPS pick another first seed, number of
// walks and walk length, for exploring; a failure prints its seed and a shortened sequence.

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Check.h"
#include "state/IntentAvailability.h"
#include "state/ServiceEventTestSupport.h"
#include "state/StateMachineInput.h"
#include "support/SeededRandomSource.h"

namespace lw {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr int kWalkSteps = 40;
// Generous bounds: each counts inputs, and the longest honest way to rest (a recording stopped,
// uploaded and finalized while pairing and onboarding settle) takes about twenty.
constexpr int kSettleSteps = 80;
// Each walk takes the next seed, so by default the 2000 walks cover the seeds 20261216 to
// 20263215.
constexpr std::uint64_t kFirstSeed = 20261216;
constexpr int kWalks = 2000;
// Intents carry the address without the final slash and the services answer with the canonical
// form, so the walk also covers an address that comes back different from what was typed.
constexpr const char* kAddress = "https://lumen.example.com";
constexpr const char* kCanonicalAddress = "https://lumen.example.com/";

// `__cxa_demangle` returns a buffer from malloc, hence `std::free` as the deleter, and a status of
// 0 on success; otherwise the raw name is used. Everything up to the last "::" is cut off, so
// `lw::intent::StopRecording` becomes `StopRecording`.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  std::string readable = status == 0 && text ? text.get() : name;
  const auto last = readable.rfind("::");
  return last == std::string::npos ? readable : readable.substr(last + 2);
}

template <class Value>
std::string caseName(const Value& value) {
  // Visiting gives the held case with its own static type, so `typeid` names that case and not the
  // wrapper around it.
  return value.visit([](const auto& held) { return demangled(typeid(held).name()); });
}

// Cases and enum values are printed as their position or number, so a failure has to be read
// against the declarations, and reordering those changes the output. The flags and pending ids
// after that appear just when they are set.
std::string describe(const AppState& s) {
  std::ostringstream out;
  out << "session " << s.session.index() << ", associated flow " << s.associatedCapture.index()
      << ", connection " << static_cast<int>(s.connection) << ", permissions "
      << static_cast<int>(s.permissions) << ", prompt " << s.recordingPrompt.index() << ", quit "
      << static_cast<int>(s.quit) << ", onboarding " << static_cast<int>(s.onboarding)
      << ", runtime " << static_cast<int>(s.adHocRecordingRuntimeCapability);
  if (const auto* required = std::get_if<session::ActionRequired>(&s.session)) {
    out << ", reason " << static_cast<int>(required->reason);
  }
  if (s.associatedCaptureNotice) out << ", notice " << static_cast<int>(*s.associatedCaptureNotice);
  if (s.localDisconnectConfirmationRequired) out << ", local disconnect asked";
  if (s.pendingDisconnectOperation) out << ", disconnect pending";
  if (s.pendingBackupDeletionID) out << ", backup deletion asked";
  if (s.pendingFailedRecordingDeletionID) out << ", failed-recording deletion asked";
  out << ", deployment prompt " << static_cast<int>(s.deploymentConnectPrompt);
  return out.str();
}

// How a service answers one effect: the events of a success, in order, and the other single
// answers it may give (failure, open outcome, no service).
struct Answers {
  // An empty list means that nothing answers the effect, and `World::startEffect` then does not
  // queue it. `others` may be empty while this is not, as with the deadlines; `World::answer` then
  // delivers the success whatever outcome was drawn.
  std::vector<ServiceEvent> success;
  std::vector<ServiceEvent> others;
};

// One counter serves all prefixes, so "rec-1" may be followed by "srv-2". Within one world no id
// is therefore handed out twice. Copying the struct copies the counter, which is what the probe in
// `World::startEffect` relies on.
struct Names {
  int next = 0;
  std::string fresh(const char* prefix) { return prefix + std::to_string(++next); }
};

Answers answersTo(const AppEffect& effect, Names& names) {
  using Op = UnknownOperation;
  using Off = UnavailableOperation;
  // Both entries have the id "meeting" and differ in title and token, so that id alone cannot tell
  // them apart.
  const MeetingContextRecommendation meeting{"meeting", "Standup", std::nullopt, std::nullopt,
                                             "token"};
  const MeetingContextRecommendation other{"meeting", "Review", std::nullopt, std::nullopt, "t2"};
  // From here on the effect is matched to its answers. Where an effect carries an operation or
  // recording id, the answer repeats it, since the transitions use it to tell a current answer
  // from a stale one. A new effect that a service answers needs a branch here; without one it
  // falls through to the empty result and nobody ever answers it.
  if (effect.is<effect::RequestCaptureClaim>()) {
    return {{event::ClaimSucceeded{}},
            {event::ClaimFailed{}, event::UnknownExternalOutcome{Op::claim},
             event::ServiceUnavailable{Off::claim}}};
  }
  if (effect.is<effect::BeginRecording>()) {
    return {{event::RecordingStarted{}},
            {event::RecordingStartFailed{}, event::UnknownExternalOutcome{Op::recordingStart},
             event::ServiceUnavailable{Off::recording}}};
  }
  if (effect.is<effect::StopRecording>()) {
    // The id is drawn before an outcome is chosen, so even the success, which carries no id, uses
    // up a number.
    const std::string id = names.fresh("rec-");
    return {
        {event::RecordingStopped{}},
        {event::ClosedRecordingReadyForUpload{id}, event::ClosedRecordingDiscarded{id},
         event::ClosedRecordingPolicyFailed{id}, event::UnknownExternalOutcome{Op::recordingStop}}};
  }
  // Here the effect already names the recording, so no id is drawn. A plain `RecordingStopped` is
  // listed among the other answers, while for `StopRecording` above it is the success.
  if (const auto* stop = effect.getIf<effect::StopAssociatedRecordingLocally>()) {
    return {{event::ClosedRecordingReadyForUpload{stop->recordingID}},
            {event::ClosedRecordingDiscarded{stop->recordingID}, event::RecordingStopped{},
             event::UnknownExternalOutcome{Op::recordingStop}}};
  }
  if (effect.is<effect::FinalizeRecording>()) {
    return {{event::FinalizationSucceeded{}},
            {event::FinalizationFailed{}, event::FinalizationAuthenticationRevoked{},
             event::FinalizationAuthenticationRequired{},
             event::UnknownExternalOutcome{Op::finalization},
             event::ServiceUnavailable{Off::finalization}}};
  }
  if (effect.is<effect::UploadProtectedWork>()) {
    // Two events make up this success. They are sent one after the other, so the second meets the
    // state that the first has left.
    return {{event::UploadProgress{40}, event::UploadSucceeded{}},
            {event::UploadFailed{}, event::UploadAuthenticationRevoked{},
             event::UploadAuthenticationRequired{}, event::UnknownExternalOutcome{Op::upload},
             event::ServiceUnavailable{Off::upload}}};
  }
  if (const auto* prepare = effect.getIf<effect::PrepareAdHocRecordingRuntime>()) {
    return {{event::AdHocRecordingRuntimePreparedFor{prepare->operation}},
            {event::AdHocRecordingRuntimeUnavailableFor{prepare->operation}}};
  }
  if (const auto* begin = effect.getIf<effect::BeginAdHocRecording>()) {
    return {{event::AdHocRecordingStartedFor{begin->operation}},
            {event::AdHocRecordingPreparationFailedFor{
                 begin->operation, LocalRecordingStartFailure::captureUnavailable},
             event::AdHocRecordingPreparationFailedFor{
                 begin->operation, LocalRecordingStartFailure::connectionChanged}}};
  }
  if (const auto* resolve = effect.getIf<effect::ResolveAssociatedMeetingContext>()) {
    return {{event::AssociatedMeetingContextResolvedFor{resolve->operation,
                                                        MeetingContextResponse{meeting, {other}}}},
            {event::AssociatedMeetingContextFailedFor{resolve->operation, false},
             event::AssociatedMeetingContextFailedFor{resolve->operation, true}}};
  }
  // Shared by the first start and its retry. A new server id is drawn on each call, so a retried
  // start does not come back with the recording id of the earlier attempt.
  const auto associatedStart = [&](const Uuid& op) -> Answers {
    return {{event::AssociatedRecordingStartedFor{op, {names.fresh("srv-")}}},
            {event::AssociatedRecordingPreparationFailedFor{op, false},
             event::AssociatedRecordingPreparationFailedFor{op, true},
             event::AssociatedCreateOutcomeUnknownFor{op}}};
  };
  if (const auto* begin = effect.getIf<effect::BeginAssociatedRecording>()) {
    return associatedStart(begin->operation);
  }
  if (const auto* retry = effect.getIf<effect::RetryAssociatedRecording>()) {
    return associatedStart(retry->operation);
  }
  if (const auto* cancel = effect.getIf<effect::CancelAssociatedRecording>()) {
    return {{event::AssociatedCancellationSucceededFor{cancel->recordingID, cancel->operation}},
            {event::AssociatedCancellationFailedFor{cancel->recordingID, cancel->operation, false},
             event::AssociatedCancellationFailedFor{cancel->recordingID, cancel->operation, true}}};
  }
  if (effect.is<effect::RetryLateAssociatedCreateReconciliation>()) {
    return {{event::AssociatedLateCreateReconciled{}},
            {event::AssociatedLateCreateReconciliationFailed{false},
             event::AssociatedLateCreateReconciliationFailed{true}}};
  }
  // Shared by a first upload and one retried after a pending deletion. The id is that of the
  // recording, so answers reach the right row when several uploads are waiting.
  const auto upload = [](const std::string& id) -> Answers {
    return {
        {event::UploadSucceededFor{id}},
        {event::UploadFailedFor{id}, event::UploadAwaitsKeychainFor{id},
         event::UploadPreflightFailedFor{id, "quota_exceeded"},
         event::UploadAuthenticationRevokedFor{id}, event::UploadAuthenticationRequiredFor{id}}};
  };
  if (const auto* e = effect.getIf<effect::UploadClosedRecording>()) return upload(e->recordingID);
  if (const auto* e = effect.getIf<effect::RetryUploadAfterPendingDeletion>()) {
    return upload(e->recordingID);
  }
  if (const auto* e = effect.getIf<effect::FinalizeClosedRecording>()) {
    return {{event::FinalizationSucceededFor{e->recordingID}},
            {event::FinalizationFailedFor{e->recordingID},
             event::FinalizationAuthenticationRevokedFor{e->recordingID},
             event::FinalizationAuthenticationRequiredFor{e->recordingID}}};
  }
  if (const auto* e = effect.getIf<effect::DeleteConfirmedLocalBackup>()) {
    return {{event::BackupDeletionSucceeded{e->recordingID}},
            {event::BackupDeletionFailed{e->recordingID}}};
  }
  if (const auto* e = effect.getIf<effect::DeleteFailedRecording>()) {
    return {{event::FailedRecordingDeletionSucceeded{e->recordingID}},
            {event::FailedRecordingDeletionFailed{e->recordingID, "local_cleanup_failed"}}};
  }
  if (const auto* e = effect.getIf<effect::RequestRecordingReprocess>()) {
    return {{event::ReprocessRequested{e->recordingID}},
            {event::ReprocessRequestFailed{e->recordingID, "authentication_required"}}};
  }
  if (const auto* e = effect.getIf<effect::ReuploadRetainedRecording>()) {
    return {{event::ReuploadCompleted{e->recordingID}},
            {event::ReuploadFailed{e->recordingID, "authentication_required"}}};
  }
  if (const auto* save = effect.getIf<effect::SaveDeploymentFor>()) {
    return {{event::DeploymentConfiguredFor{save->operation, kCanonicalAddress}},
            {event::DeploymentRejectedFor{save->operation}}};
  }
  if (const auto* restore = effect.getIf<effect::RestoreConnectionFor>()) {
    // The success is a whole sequence under one bootstrap id: address, permissions, login item and
    // last the connection. A failure is a single event, so after it the permission and login
    // readings of this effect stay away and the state has to cope without them.
    const Uuid& op = restore->operation;
    return {
        {event::DeploymentRestoredFor{op, kCanonicalAddress},
         event::PermissionStatusChangedForBootstrap{op, PermissionStatus::granted,
                                                    PermissionStatus::granted},
         event::StartAtLoginStatusChangedForBootstrap{op, StartAtLoginStatus::enabled},
         event::ConnectionRestoredFor{op, kCanonicalAddress}},
        {event::ConnectionRestoreAbsentFor{op}, event::ConnectionRestoreUnavailableFor{op},
         event::ConnectionRestoreAwaitsKeychainFor{op},
         event::ConnectionRevokedForBootstrap{op}, event::AuthenticationRequiredForBootstrap{op},
         event::PermissionStatusChangedForBootstrap{op, PermissionStatus::denied,
                                                    PermissionStatus::notDetermined},
         event::StartAtLoginStatusChangedForBootstrap{op, StartAtLoginStatus::disabled}}};
  }
  const auto pairing = [](const Uuid& op) -> Answers {
    return {{event::PairingSucceededFor{op}},
            {event::PairingFailedFor{op, ActionRequiredReason::pairingDenied},
             event::PairingRetryRequiredFor{op},
             event::PairingCredentialPersistenceRetryRequiredFor{op},
             event::ServiceUnavailable{Off::pairing}, event::UnknownExternalOutcome{Op::pairing}}};
  };
  if (const auto* begin = effect.getIf<effect::BeginPairingFor>()) return pairing(begin->operation);
  if (const auto* retry = effect.getIf<effect::RetryPairingFor>()) return pairing(retry->operation);
  if (const auto* disconnect = effect.getIf<effect::DisconnectFor>()) {
    const Uuid& attempt = disconnect->attempt;
    return {{event::DisconnectSucceededFor{attempt}},
            {event::DisconnectFailedFor{attempt, false}, event::DisconnectFailedFor{attempt, true},
             event::DisconnectRevokedFor{attempt}, event::DisconnectRetryRequiredFor{attempt},
             event::ServiceUnavailable{Off::disconnect}}};
  }
  if (const auto* local = effect.getIf<effect::DisconnectLocallyFor>()) {
    return {{event::LocalDisconnectSucceededFor{local->operation}},
            {event::LocalDisconnectFailedFor{local->operation}}};
  }
  // Deadlines: their "answer" is time passing; the coordinator drops a cancelled one.
  if (const auto* deadline = effect.getIf<effect::ScheduleBootstrapDeadline>()) {
    // The second list is empty, so whichever outcome a step draws, the deadline elapses.
    return {{event::BootstrapDeadlineElapsed{deadline->operation}}, {}};
  }
  if (const auto* deadline = effect.getIf<effect::SchedulePairingDeadline>()) {
    return {{event::PairingDeadlineElapsed{deadline->operation}}, {}};
  }
  if (const auto* deadline = effect.getIf<effect::ScheduleMicrophoneStop>()) {
    return {{event::MicrophoneStopDelayElapsed{deadline->operation}}, {}};
  }
  if (const auto* login = effect.getIf<effect::SetStartAtLoginFor>()) {
    return {{event::StartAtLoginStatusChangedFor{
                login->operation,
                login->enabled ? StartAtLoginStatus::enabled : StartAtLoginStatus::disabled}},
            {event::StartAtLoginStatusChangedFor{login->operation,
                                                 StartAtLoginStatus::requiresApproval}}};
  }
  if (const auto* request = effect.getIf<effect::RequestSystemPermissionsFor>()) {
    return {{event::PermissionStatusChangedFor{request->operation, PermissionStatus::granted,
                                               PermissionStatus::granted}},
            {event::PermissionStatusChangedFor{request->operation, PermissionStatus::denied,
                                               PermissionStatus::denied},
             event::ServiceUnavailable{Off::permissions},
             event::UnknownExternalOutcome{Op::permissions}}};
  }
  if (effect.is<effect::RequestSystemPermissions>() ||
      effect.is<effect::RefreshSystemPermissionStatus>()) {
    // These two effects carry no operation, so the answer is the same plain event that can also
    // arrive unasked.
    return {{event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::granted}},
            {event::ServiceUnavailable{Off::permissions}}};
  }
  if (const auto* refresh = effect.getIf<effect::RefreshNotificationAuthorizationForBootstrap>()) {
    return {{event::NotificationAuthorizationChangedForBootstrap{
                refresh->operation, NotificationAuthorizationState::authorized}},
            {event::NotificationAuthorizationChangedForBootstrap{
                refresh->operation, NotificationAuthorizationState::notDetermined}}};
  }
  if (const auto* request = effect.getIf<effect::RequestNotificationAuthorization>()) {
    return {{event::NotificationAuthorizationChangedFor{
                request->operation, NotificationAuthorizationState::authorized}},
            {event::NotificationAuthorizationChangedFor{request->operation,
                                                        NotificationAuthorizationState::denied}}};
  }
  if (effect.is<effect::RefreshNotificationAuthorization>()) {
    return {{event::NotificationAuthorizationChanged{NotificationAuthorizationState::authorized}},
            {}};
  }
  if (effect.is<effect::DownloadUpdate>()) {
    return {{event::UpdateDownloaded{}}, {event::ServiceUnavailable{Off::update}}};
  }
  // Effects that expect no answer end here, among them ending the application and cancelling a
  // deadline. `startEffect` handles those at once and leaves them out of the queue.
  return {};
}

// One run of the app: the state, the effects still waiting for an answer, and the clock.
struct World {
  // The world is an ordinary value: `check` copies it and runs each experiment on its own copy, so
  // one experiment cannot disturb the next.
  AppState state;
  std::vector<AppEffect> waiting;
  std::vector<ServiceEvent> answered;  // for stale repeats
  Names names;
  // Numbers the ids handed out, starting at 1. The bootstrap uses 60000, which this counter must
  // not reach, or two operations would share an id.
  std::uint16_t drawn = 0;
  ContinuousInstant now{1'000s};
  bool terminated = false;
  int inputs = 0;

  TransitionContext context() {
    // Both clocks come from the same value, so wall time and continuous time advance together. The
    // id source captures `this`, so a context must not outlive its world or be carried over to a
    // copy; `tryInput` makes a fresh one for each call.
    return TransitionContext{now, WallDate{now.time_since_epoch()},
                             [this] { return numberedUuid(++drawn); }};
  }

  bool available(const UserIntent& intent) const { return isIntentAvailable(intent, state, now); }

  // Computes the result without storing its state. The id counter still moves on, because the
  // context draws from it, so a trial followed by the real input gives the latter different ids.
  TransitionResult tryInput(const StateMachineInput& input) {
    TransitionContext ctx = context();
    if (const auto* intent = std::get_if<UserIntent>(&input)) {
      return transitionOnUserIntent(state, *intent, ctx);
    }
    return transitionOnServiceEvent(state, std::get<ServiceEvent>(input), ctx);
  }

  // Runs one input as the coordinator does: every result's state is taken, the effects of an
  // accepted one start. The result handed back no longer holds the state.
  TransitionResult send(const StateMachineInput& input) {
    ++inputs;
    // Time passes by one second per input, before the transition runs. An event stamped with the
    // current instant is therefore already one second old when it is evaluated.
    now += 1s;
    TransitionResult result = tryInput(input);
    // Has to be read before the state is replaced, or the comparison below would compare the new
    // value with itself.
    const OperationID bootstrap = state.onboardingBootstrapOperation;
    state = std::move(result.state);
    for (const AppEffect& effect : result.effects) startEffect(effect);
    if (bootstrap != state.onboardingBootstrapOperation) {
      // When the bootstrap ends or is replaced, its deadline goes too; no cancel effect is needed
      // for that. The old id is what gets matched, so a deadline that this same input scheduled
      // for a new bootstrap stays in the queue.
      std::erase_if(waiting, [&](const AppEffect& e) {
        const auto* deadline = e.getIf<effect::ScheduleBootstrapDeadline>();
        return deadline != nullptr && bootstrap == deadline->operation;
      });
    }
    return result;
  }

  void startEffect(const AppEffect& effect) {
    // Sets the flag and nothing more: `deliver` and `perform` check it, whereas `send` would still
    // run an input.
    if (effect.is<effect::TerminateApplication>()) terminated = true;
    if (const auto* cancel = effect.getIf<effect::CancelPairingDeadline>()) {
      // The operation is all that a pairing deadline holds, so an equal effect can be rebuilt from
      // the cancellation. A microphone stop also carries its delay, which the cancellation does
      // not know, so below the operation alone is compared.
      std::erase(waiting, AppEffect{effect::SchedulePairingDeadline{cancel->operation}});
    }
    if (const auto* cancel = effect.getIf<effect::CancelMicrophoneStop>()) {
      std::erase_if(waiting, [&](const AppEffect& e) {
        const auto* stop = e.getIf<effect::ScheduleMicrophoneStop>();
        return stop != nullptr && stop->operation == cancel->operation;
      });
    }
    // Only what some service answers waits; the probe leaves the names unused.
    Names probe = names;
    if (!answersTo(effect, probe).success.empty()) waiting.push_back(effect);
  }

  // Has to list each effect that stands for passing time. One left out would be treated by
  // `nextAnswerable` and `settle` as a service's answer and would fire ahead of work that is still
  // running.
  static bool isDeadline(const AppEffect& effect) {
    return effect.is<effect::ScheduleBootstrapDeadline>() ||
           effect.is<effect::SchedulePairingDeadline>() ||
           effect.is<effect::ScheduleMicrophoneStop>();
  }

  // Answers the waiting effect at `index`: success when `outcome` is negative, else that other
  // answer.
  void answer(std::size_t index, int outcome) {
    // Taken as a copy, because the entry is erased next and the events delivered below may add to
    // the same vector.
    const AppEffect effect = waiting[index];
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(index));
    const Answers answers = answersTo(effect, names);
    if (outcome < 0 || answers.others.empty()) {
      // One event can end the app; `deliver` then ignores the rest of the sequence.
      for (const ServiceEvent& e : answers.success) deliver(e);
    } else {
      // Wraps the drawn outcome into the list, so any number is usable: with three other answers,
      // outcome 7 picks index 1. A step therefore also stays valid if it is replayed on an effect
      // with a different list.
      deliver(answers.others[static_cast<std::size_t>(outcome) % answers.others.size()]);
    }
  }

  void deliver(const ServiceEvent& e) {
    if (terminated) return;
    // Unasked events pass through here as well, so a later repeat can bring back an old microphone
    // reading or permission change just as it can an old answer.
    answered.push_back(e);
    send(e);
  }

  // The first waiting effect that a service answers by itself (deadlines only fire when nothing
  // else is left).
  std::optional<std::size_t> nextAnswerable() const {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!isDeadline(waiting[i])) return i;
    }
    // With nothing but deadlines left, the one scheduled first fires, whatever its length; the
    // walk knows an order of events, not their durations.
    if (!waiting.empty()) return 0;
    return std::nullopt;
  }
};

// Intents that the transition takes by their own conditions, not the availability table.
bool takesOwnConditions(const UserIntent& intent) {
  // Membership has three consequences: `randomStep` offers the intent without asking the table,
  // `takeFirst` tries it likewise, and `check` does not report it when it is refused. An intent
  // added here thus escapes the test that what is offered is also taken, so it belongs here just
  // when its transition does the deciding.
  return intent.is<intent::ConnectOnboarding>() ||
         intent.is<intent::SetMonitorsMicrophoneActivity>() ||
         intent.is<intent::SetAskBeforeStartingRecording>() || intent.is<intent::SetStopDelay>() ||
         intent.is<intent::SetAskBeforeStoppingRecording>() ||
         intent.is<intent::SetPlaysNotificationSounds>() ||
         intent.is<intent::SetUploadsAutomatically>() ||
         intent.is<intent::SetKeepsRecordingsOfAnyLength>() ||
         intent.is<intent::ConfirmAutomaticStartOptIn>() ||
         intent.is<intent::DeclineAutomaticStartOptIn>() ||
         intent.is<intent::ConfirmMicrophoneStart>() ||
         intent.is<intent::DeclineMicrophoneStart>() ||
         intent.is<intent::ConfirmMicrophoneStop>() ||
         intent.is<intent::KeepMicrophoneRecording>() || intent.is<intent::ConfirmDeleteBackup>() ||
         intent.is<intent::ConfirmDeleteFailedRecording>() ||
         intent.is<intent::OpenPermissionSettings>() ||
         intent.is<intent::ShowPermissionExplanation>() ||
         intent.is<intent::RequestPermissions>() || intent.is<intent::StopRecording>() ||
         intent.is<intent::FinalizeRecording>() || intent.is<intent::ContinueOnboarding>() ||
         intent.is<intent::RequestNotificationAuthorization>() ||
         intent.is<intent::DeferNotificationAuthorization>() ||
         intent.is<intent::OpenNotificationSettings>() || intent.is<intent::RequestQuit>() ||
         intent.is<intent::ConfirmQuit>() || intent.is<intent::CancelQuit>() ||
         intent.is<intent::DismissPermissionExplanation>() ||
         intent.is<intent::UploadAllBackgroundRecordings>() ||
         intent.is<intent::CancelDeleteBackup>() ||
         intent.is<intent::CancelDeleteFailedRecording>();
}

// Every intent a view, menu or prompt could send in this state, with the payloads that make
// sense here (the shown prompt's attempt, the rows' recording ids).
const std::vector<UserIntent>& fixedIntents() {
  // Built once and shared; `intentsFor` copies it before adding what depends on the state. It
  // holds a malformed address beside the good one, so that refusing an address is part of the walk
  // too.
  static const std::vector<UserIntent> all{
      intent::BeginPairing{},
      intent::CancelPairing{},
      intent::ShowPermissionExplanation{},
      intent::RequestPermissions{},
      intent::SelectCandidate{{"meeting-1"}},
      intent::ConfirmRecording{},
      intent::RequestClaim{},
      intent::StopRecording{},
      intent::FinalizeRecording{},
      intent::RequestManualRecording{},
      intent::ConfirmAdHocRecording{},
      intent::CancelAdHocRecording{},
      intent::ContinueOnboarding{},
      intent::ConnectOnboarding{kAddress},
      intent::RequestNotificationAuthorization{},
      intent::DeferNotificationAuthorization{},
      intent::OpenNotificationSettings{},
      intent::SetMonitorsMicrophoneActivity{true},
      intent::SetMonitorsMicrophoneActivity{false},
      intent::SetAskBeforeStartingRecording{true},
      intent::SetAskBeforeStartingRecording{false},
      intent::SetStopDelay{RecordingStopDelay::immediate},
      intent::SetAskBeforeStoppingRecording{false},
      intent::SetUploadsAutomatically{false},
      intent::SetUploadsAutomatically{true},
      intent::SetKeepsRecordingsOfAnyLength{false},
      intent::RequestAssociatedMeetingContext{},
      intent::SelectAssociatedMeeting{0},
      intent::SelectAssociatedMeeting{1},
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
      intent::CancelDeleteBackup{},
      intent::CancelDeleteFailedRecording{},
      intent::SaveDeployment{kAddress},
      intent::SaveDeployment{"not an address"},
      intent::SaveDeploymentAndBeginPairing{kAddress},
      intent::CancelDeploymentConnect{},
      intent::SetStartAtLogin{true},
      intent::SetStartAtLogin{false},
      intent::OpenPermissionSettings{PermissionKind::microphone}};
  return all;
}

std::vector<UserIntent> intentsFor(const AppState& s) {
  std::vector<UserIntent> all = fixedIntents();
  // All eight prompt answers are added with the attempt now shown, whichever prompt that is. An
  // answer meant for another kind of prompt thus arrives with a matching attempt and must be told
  // apart by the prompt itself.
  if (const std::optional<Uuid> u = attempt(s.recordingPrompt)) {
    all.insert(all.end(),
               {intent::AuthorizeAdHocRecording{*u}, intent::DeclineManualRecording{*u},
                intent::ConfirmAutomaticStartOptIn{*u}, intent::DeclineAutomaticStartOptIn{*u},
                intent::ConfirmMicrophoneStart{*u}, intent::DeclineMicrophoneStart{*u},
                intent::ConfirmMicrophoneStop{*u}, intent::KeepMicrophoneRecording{*u}});
  }
  // Each row gets the same six intents regardless of its phase. None of them is in
  // `takesOwnConditions`, so the availability table sorts out which ones fit the row.
  for (const BackgroundUploadWork& row : s.backgroundUploads) {
    const std::string& id = row.recordingID;
    all.insert(all.end(),
               {intent::RetryBackgroundUpload{id}, intent::RetryBackgroundFinalization{id},
                intent::RequestDeleteBackup{id}, intent::RequestDeleteFailedRecording{id},
                intent::ReprocessRecording{id}, intent::ReuploadRecordingSource{id}});
  }
  if (s.pendingBackupDeletionID)
    all.emplace_back(intent::ConfirmDeleteBackup{*s.pendingBackupDeletionID});
  if (s.pendingFailedRecordingDeletionID) {
    all.emplace_back(intent::ConfirmDeleteFailedRecording{*s.pendingFailedRecordingDeletionID});
  }
  return all;
}

// What arrives unasked: losses, readings, launch reports and stray outcomes. The
// answers without an id (connectionRestored, deploymentConfigured and the like) are left out:
// they answer effects that no transition asks for.
const std::vector<ServiceEvent>& unaskedEvents() {
  using microphone_activity::Active;
  using microphone_activity::Inactive;
  // `unaskedEvent` picks from this list by position. Adding, removing or moving an entry changes
  // what a given roll yields, so a seed noted down earlier no longer leads to the same walk.
  static const std::vector<ServiceEvent> events{
      event::ConnectionRevoked{},
      event::AuthenticationRequired{},
      event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::granted},
      event::PermissionStatusChanged{PermissionStatus::granted, PermissionStatus::denied},
      event::PermissionStatusChanged{PermissionStatus::denied, PermissionStatus::denied},
      event::PermissionStatusChanged{PermissionStatus::notDetermined, PermissionStatus::granted},
      event::AssociatedCreateRecoveryBlocked{},
      event::AssociatedLateCreateRecoveryBlocked{},
      event::AssociatedLateCreateReconciliationStarted{},
      event::AssociatedLateCreateReconciled{},
      event::AssociatedLateCreateReconciliationFailed{true},
      event::ProtectedWorkChanged{ProtectedWorkState::none},
      event::ProtectedWorkChanged{ProtectedWorkState::protected_},
      event::RecoveredClosedRecordings{{backgroundRow("old-1", Phase::uploadPending),
                                        backgroundRow("old-2", Phase::backupRetained)}},
      event::TrackFailed{AudioTrack::microphone},
      event::TrackFailed{AudioTrack::system},
      event::TrackDegraded{AudioTrack::system},
      event::SystemAudioCaptureStarted{},
      event::UpdateAvailable{},
      event::UpdateInstallable{},
      event::UpdateManagedByIT{},
      event::PairingCallbackUnusable{},
      event::StartAtLoginStatusChanged{StartAtLoginStatus::requiresApproval},
      event::NotificationAuthorizationChanged{NotificationAuthorizationState::denied},
      event::UnknownExternalOutcome{UnknownOperation::idle},
      event::ServiceUnavailable{UnavailableOperation::update}};
  return events;
}

// One of them, or news of the microphone at this instant, of the associated capture's heartbeat,
// or of one row's recording.
ServiceEvent unaskedEvent(const World& w, std::size_t roll) {
  // While an associated capture is active, one roll in fifty becomes a failed heartbeat for it.
  // This looks at the full roll, before it is reduced below. A multiple of 100 sets the flag and
  // the other multiples of 50 do not, so 200 gives true and 250 false.
  if (const auto* active = std::get_if<associated::Active>(&w.state.associatedCapture);
      active != nullptr && roll % 50 == 0) {
    return event::AssociatedHeartbeatFailedFor{active->active.recordingID, roll % 100 == 0};
  }
  const std::vector<ServiceEvent>& fixed = unaskedEvents();
  const std::size_t rows = w.state.backgroundUploads.size();
  // The range covers the fixed events, three microphone readings and three events per row. With
  // the 26 fixed events and two rows it is 35: a roll of 33 leaves 7 after the fixed ones, and 7 -
  // 3 = 4 gives row 1 and event 1, a discarded recording for the second row.
  roll %= fixed.size() + 3 + 3 * rows;
  if (roll < fixed.size()) return fixed[roll];
  roll -= fixed.size();
  switch (roll) {
    case 0:
      // The instant is fixed when the step is drawn. If the event is later repeated as a stale
      // answer, it still carries this instant and so arrives as an old reading.
      return event::MicrophoneActivityChanged{microphone_activity::Active{{1, "Meeting App"}},
                                              w.now};
    case 1:
      return event::MicrophoneActivityChanged{microphone_activity::Inactive{}, w.now};
    case 2:
      return event::MicrophoneActivityChanged{microphone_activity::Unavailable{}, w.now};
    default:
      break;
  }
  // Reached with a roll of 3 or more, which the range above allows just when there is a row, so
  // the index is valid.
  const std::string& id = w.state.backgroundUploads[(roll - 3) / 3].recordingID;
  switch ((roll - 3) % 3) {
    case 0:
      return event::AutomaticBackupCleanupSucceeded{id};
    case 1:
      return event::QueuedRecordingDiscarded{id};
    default:
      return event::RetainedRecordingServerStatus{id, "failed", "missing", true, true};
  }
}

// One step of a walk, kept in a form that replays on a shortened sequence: a prompt answer takes
// the attempt shown at replay, an effect answer the first waiting effect of its kind.
struct Step {
  // Decides which of the other fields is filled: an intent step has `intent`, an answer step
  // `answered` and `outcome`, an event step `event`. `label` and `perform` dereference the field
  // for the kind without checking it.
  enum class Kind { intent, answer, event } kind = Kind::event;
  std::optional<UserIntent> intent;
  std::optional<AppEffect> answered;  // the kind of effect answered
  int outcome = -1;                   // negative: success; else the other answer of that index
  std::optional<ServiceEvent> event;

  // Names the case without its payload. The number of another answer is the one drawn, before
  // `World::answer` wraps it into the list, so it can exceed the number of answers the effect has.
  std::string label() const {
    switch (kind) {
      case Kind::intent:
        return "intent " + caseName(*intent);
      case Kind::answer:
        return "answer " + caseName(*answered) +
               (outcome < 0 ? " with success" : " with other answer #" + std::to_string(outcome));
      case Kind::event:
        return "event " + caseName(*event);
    }
    LW_UNREACHABLE("every kind is listed");
  }
};

UserIntent withShownAttempt(const UserIntent& intent, const AppState& s) {
  // In the walk itself the attempt is the same one the intent was drawn with. The replacement
  // matters on a shortened sequence, where fewer ids were drawn and the same prompt has another
  // attempt. With no prompt shown, an empty id goes along and the intent is still sent.
  const Uuid u = attempt(s.recordingPrompt).value_or(Uuid{});
  if (intent.is<intent::AuthorizeAdHocRecording>()) return intent::AuthorizeAdHocRecording{u};
  if (intent.is<intent::DeclineManualRecording>()) return intent::DeclineManualRecording{u};
  if (intent.is<intent::ConfirmAutomaticStartOptIn>()) return intent::ConfirmAutomaticStartOptIn{u};
  if (intent.is<intent::DeclineAutomaticStartOptIn>()) return intent::DeclineAutomaticStartOptIn{u};
  if (intent.is<intent::ConfirmMicrophoneStart>()) return intent::ConfirmMicrophoneStart{u};
  if (intent.is<intent::DeclineMicrophoneStart>()) return intent::DeclineMicrophoneStart{u};
  if (intent.is<intent::ConfirmMicrophoneStop>()) return intent::ConfirmMicrophoneStop{u};
  if (intent.is<intent::KeepMicrophoneRecording>()) return intent::KeepMicrophoneRecording{u};
  return intent;
}

void perform(World& w, const Step& step) {
  if (w.terminated) return;
  switch (step.kind) {
    case Step::Kind::intent:
      w.send(withShownAttempt(*step.intent, w.state));
      return;
    case Step::Kind::answer:
      for (std::size_t i = 0; i < w.waiting.size(); ++i) {
        // Compares the kind of effect and not its payload, because the ids in a shortened sequence
        // differ. If several of a kind are waiting, the first is answered, also in the original
        // walk, so walk and replay agree. If none is waiting, the step does nothing.
        if (w.waiting[i].index() == step.answered->index()) return w.answer(i, step.outcome);
      }
      return;
    case Step::Kind::event:
      // Uses `deliver` and not `send`, so that the event is remembered for a later repeat.
      w.deliver(*step.event);
      return;
  }
}

Step randomStep(const World& w, RandomSource& random) {
  // `n` must not be zero. The callers ensure that by testing for an empty list first or by picking
  // from one that has entries.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random.nextWord() % n); };
  // Rolls 0 to 44 give an intent, 45 to 79 an answer, 80 to 94 an unasked event and 95 to 99 a
  // repeat. With nothing waiting, the answer's share falls to the unasked events, and so does the
  // repeat's share while nothing has been delivered yet.
  const std::size_t roll = pick(100);
  if (roll < 45) {
    std::vector<UserIntent> offered;
    for (UserIntent& intent : intentsFor(w.state)) {
      // Quitting ends the walk; the checks quit anyway.
      if ((intent.is<intent::RequestQuit>() || intent.is<intent::ConfirmQuit>()) && pick(20) != 0) {
        continue;
      }
      // Now and then a click on a control that has just gone stale.
      if (takesOwnConditions(intent) || w.available(intent) || pick(10) == 0) {
        offered.push_back(std::move(intent));
      }
    }
    // The list is not empty: intents such as `CancelQuit` have their own conditions and are not
    // thinned out above, so they are offered in any state.
    return Step{Step::Kind::intent, offered[pick(offered.size())], std::nullopt, -1, std::nullopt};
  }
  if (roll < 80 && !w.waiting.empty()) {
    // Any waiting effect may be picked, deadlines included, so a deadline can elapse here while
    // the service it guards is still working.
    const AppEffect& effect = w.waiting[pick(w.waiting.size())];
    // A little over half of the answers are successes. The others draw a number from 0 to 7, which
    // `World::answer` fits to the effect's own list.
    const int outcome = pick(100) < 55 ? -1 : static_cast<int>(pick(8));
    return Step{Step::Kind::answer, std::nullopt, effect, outcome, std::nullopt};
  }
  if (roll < 95 || w.answered.empty()) {
    return Step{Step::Kind::event, std::nullopt, std::nullopt, -1,
                unaskedEvent(w, random.nextWord())};
  }
  return Step{Step::Kind::event, std::nullopt, std::nullopt, -1,
              w.answered[pick(w.answered.size())]};
}

// The start-up state and the coordinator's start: the bootstrap begins and its first requests go
// out directly.
World startedWorld(std::uint64_t seed) {
  World w;
  // The stored choices a start-up reads, drawn apart from the walk's own steps.
  test::SeededRandomSource random(~seed);
  const auto oneIn = [&](std::uint64_t n) { return random.nextWord() % n == 0; };
  w.state.onboarding = OnboardingState::checking;
  w.state.onboardingSchemaIsCurrent = oneIn(2);
  w.state.initialLoginRegistrationPending = oneIn(2);
  w.state.notificationAuthorizationDeferred = oneIn(4);
  w.state.recordingAutomationPreferences.asksBeforeStart = !oneIn(3);
  w.state.recordingAutomationPreferences.asksBeforeStop = !oneIn(3);
  w.state.recordingAutomationPreferences.uploadsAutomatically = !oneIn(4);
  w.state.recordingAutomationPreferences.keepsRecordingsOfAnyLength = oneIn(2);
  const Uuid bootstrap = numberedUuid(60000);
  // Goes through `send`, so it is not kept among the answered events and does not come back as a
  // stale repeat. It also comes before the two effects, so the state already knows the bootstrap
  // when their answers arrive.
  w.send(ServiceEvent{event::BootstrapStarted{bootstrap}});
  w.startEffect(effect::RestoreConnectionFor{bootstrap});
  w.startEffect(effect::RefreshNotificationAuthorizationForBootstrap{bootstrap});
  return w;
}

// The app at rest: no session, no associated capture, no question or notice left, nothing
// half-done with the connection. A disconnect request kept for a retry may stay while paired:
// nothing shows it, and disconnecting again repeats it.
bool calm(const AppState& s) {
  // Looks at the state alone. Effects still waiting are not considered here; `check` asks about
  // those separately.
  return std::holds_alternative<session::Idle>(s.session) &&
         std::holds_alternative<associated::Idle>(s.associatedCapture) &&
         !s.associatedCaptureNotice && std::holds_alternative<prompt::None>(s.recordingPrompt) &&
         s.quit == QuitState::none && s.connection != ConnectionState::pairing &&
         s.connection != ConnectionState::disconnecting && !s.localDisconnectConfirmationRequired &&
         !s.pendingBackupDeletionID && !s.pendingFailedRecordingDeletionID &&
         s.deploymentConnectPrompt == DeploymentConnectPromptState::hidden;
}

// The ways out a user takes towards rest, most specific first.
std::vector<UserIntent> calmingIntents(const AppState& s) {
  // The order is part of the meaning: `takeFirst` takes the first entry that has any effect, so an
  // entry hides those after it for as long as it still changes something.
  std::vector<UserIntent> intents;
  if (const std::optional<Uuid> u = attempt(s.recordingPrompt)) {
    intents.emplace_back(intent::DeclineMicrophoneStart{*u});
  }
  // A local disconnect is asked for and confirmed: after a failed local disconnect that is the
  // retry, and the one way on while protected work keeps the server disconnect from being
  // offered.
  intents.insert(intents.end(), {intent::CancelQuit{},
                                 intent::ConfirmLocalDisconnect{},
                                 intent::CancelDeleteBackup{},
                                 intent::CancelDeleteFailedRecording{},
                                 intent::CancelDeploymentConnect{},
                                 intent::AcknowledgeUploaded{},
                                 intent::DismissActionRequired{},
                                 intent::StopRecording{},
                                 intent::RetryStop{},
                                 intent::RetryFinalization{},
                                 intent::RetryUpload{},
                                 intent::RetryPairing{},
                                 intent::RetryDisconnect{},
                                 intent::RequestLocalDisconnect{},
                                 intent::RetryAssociatedRecordingStart{},
                                 intent::RetryAssociatedAbandon{},
                                 intent::RetryLateAssociatedCreateReconciliation{},
                                 intent::UseLocalRecordingInstead{},
                                 intent::CancelAssociatedSelection{},
                                 intent::CancelAdHocRecording{},
                                 intent::ContinueOnboarding{}});
  return intents;
}

// Takes the first intent of the list that is offered and changes something.
bool takeFirst(World& w, const std::vector<UserIntent>& intents) {
  // Exempt intents are tried directly, the others just when the table offers them, as a user could
  // not send them otherwise.
  for (const UserIntent& intent : intents) {
    if (!takesOwnConditions(intent) && !w.available(intent)) continue;
    const TransitionResult trial = w.tryInput(intent);
    // An accepted input that changes nothing and starts nothing is skipped. Taking it would look
    // like progress, and `settle` would choose it again on each turn until its bound ran out.
    if (trial.rejection || (trial.state == w.state && trial.effects.empty())) continue;
    w.send(intent);
    return true;
  }
  return false;
}

// Answers every waiting effect with success (deadlines last) until `done` holds, taking a way
// out when nothing is waiting. False when the bound is reached or nothing is left to do.
template <class Done>
bool settle(World& w, Done done, bool takesWaysOut) {
  // Each turn does one thing: it answers a service if one is waiting, else takes a way out if
  // allowed, else lets a deadline elapse. Deadlines come last so that a timeout does not cut off
  // work that would have succeeded.
  for (int step = 0; step < kSettleSteps; ++step) {
    // The end of the app also counts as settled, so a caller that wants to go on has to check
    // `terminated` itself.
    if (w.terminated || done(w)) return true;
    bool waitingForService = false;
    for (const AppEffect& e : w.waiting) waitingForService |= !World::isDeadline(e);
    if (waitingForService) {
      // The loop above found an effect that is not a deadline, so the result has a value and names
      // such an effect.
      w.answer(*w.nextAnswerable(), -1);
      continue;
    }
    if (takesWaysOut && takeFirst(w, calmingIntents(w.state))) continue;
    if (!w.waiting.empty()) {
      w.answer(0, -1);
      continue;
    }
    // Nothing is waiting and no way out changes anything. More turns would find the same state, so
    // this is a dead end and not a matter of the bound.
    return false;
  }
  // The last turn may have been the one that reached the goal, so the condition is tested once
  // more.
  return w.terminated || done(w);
}

// A stop that needs recovery still counts as a recording, so the checks on stopping do not accept
// it as an end.
bool recordingLike(const SessionState& s) {
  return std::holds_alternative<session::Recording>(s) ||
         std::holds_alternative<session::Stopping>(s) ||
         std::holds_alternative<session::StopRecovery>(s);
}

// What must hold after a walk; the failure, if one is found.
std::optional<std::string> check(const World& end) {
  // Every intent the table offers is taken by its transition.
  World probe = end;
  // Each intent is tried on the same state, because `tryInput` does not store its result. A copy
  // is needed all the same, since a trial draws ids and `end` is const.
  for (const UserIntent& intent : intentsFor(end.state)) {
    if (takesOwnConditions(intent) || !end.available(intent)) continue;
    if (probe.tryInput(intent).rejection) {
      return "offered but refused: " + caseName(intent) + " in " + describe(end.state);
    }
  }

  // A running recording stops.
  if (std::holds_alternative<session::Recording>(end.state.session)) {
    World w = end;
    // A recording must accept a stop in any state the walk can reach, whatever prompt, quit or
    // disconnect is going on beside it.
    if (w.send(UserIntent{intent::StopRecording{}}).rejection) {
      return "a running recording refused to stop: " + describe(end.state);
    }
    // Ways out are switched off: after the one stop, service answers and deadlines have to end the
    // recording without further help from the user.
    if (!settle(
            w, [](const World& x) { return !recordingLike(x.state.session); }, false)) {
      return "a stopped recording did not end: " + describe(w.state);
    }
  }

  // Quit ends the app.
  {
    World w = end;
    // The result is not checked, because the loop goes by the quit state: it confirms when asked,
    // asks again when the state has fallen back to none, and otherwise answers what is waiting.
    // With nothing waiting and the app still running, quitting is stuck and is reported.
    w.send(UserIntent{intent::RequestQuit{}});
    for (int step = 0; step < kSettleSteps && !w.terminated; ++step) {
      if (w.state.quit == QuitState::confirmationRequired) {
        w.send(UserIntent{intent::ConfirmQuit{}});
      } else if (w.state.quit == QuitState::none) {
        w.send(UserIntent{intent::RequestQuit{}});
      } else if (const std::optional<std::size_t> next = w.nextAnswerable()) {
        w.answer(*next, -1);
      } else {
        break;
      }
    }
    if (!w.terminated) return "quit did not end the app: " + describe(w.state);
  }

  // With success answers alone the app comes to rest, and recordings can start again.
  World w = end;
  // Settling aims for a calm state with an empty queue, but the failure is reported just when the
  // state is not calm. Effects that keep the queue from emptying are accepted as long as the app
  // itself has come to rest.
  if (!settle(
          w, [](const World& x) { return calm(x.state) && x.waiting.empty(); }, true) &&
      !calm(w.state)) {
    return "no way to rest: " + describe(w.state);
  }
  // A quit already under way at the end of the walk can complete while settling; there is then no
  // app left to start a recording in.
  if (w.terminated) return std::nullopt;
  const AppState& s = w.state;
  // Being at rest does not mean being able to record: permissions may be denied or the runtime
  // unavailable. Each check below therefore first states the conditions under which a refusal
  // would be wrong.
  const bool runtime =
      s.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared;
  const bool settled =
      s.connection != ConnectionState::pairing && s.connection != ConnectionState::disconnecting;
  // Manual recording does not need a pairing, just that none is being made or undone at the
  // moment; the associated and meeting recordings below require the app to be paired.
  if (runtime && settled && allowsCapture(s.permissions) &&
      s.onboarding == OnboardingState::ready && !w.available(intent::RequestManualRecording{})) {
    return "manual recording refused at rest: " + describe(s);
  }
  if (runtime && s.connection == ConnectionState::paired && allowsCapture(s.permissions) &&
      !w.available(intent::RequestAssociatedMeetingContext{})) {
    return "associated recording refused at rest: " + describe(s);
  }
  if (s.connection == ConnectionState::paired && s.permissions == PermissionsState::ready &&
      !w.available(intent::SelectCandidate{{"meeting-1"}})) {
    return "meeting recording refused at rest: " + describe(s);
  }
  if (s.connection == ConnectionState::paired && !w.available(intent::Disconnect{})) {
    return "disconnect refused at rest: " + describe(s);
  }

  // And a recording started from rest stops again.
  if (w.available(intent::RequestManualRecording{})) {
    w.send(UserIntent{intent::RequestManualRecording{}});
    // Whether the app asks first depends on the state, so both courses are followed. The pointer
    // leads into `w.state`; the attempt is copied into the intent before `send` replaces that
    // state.
    if (const auto* asked = std::get_if<prompt::ConfirmManualStart>(&w.state.recordingPrompt)) {
      w.send(UserIntent{intent::AuthorizeAdHocRecording{asked->attempt}});
    }
    // Once the start is authorized, service answers alone must lead to a recording.
    if (!settle(
            w,
            [](const World& x) {
              return std::holds_alternative<session::Recording>(x.state.session);
            },
            false)) {
      return "a manual start from rest did not record: " + describe(w.state);
    }
    // The stop is sent first, and if it is refused the settling is skipped, so the report
    // describes the state at the refusal.
    if (w.send(UserIntent{intent::StopRecording{}}).rejection ||
        !settle(
            w, [](const World& x) { return !recordingLike(x.state.session); }, false)) {
      return "a manual recording from rest did not stop: " + describe(w.state);
    }
  }
  return std::nullopt;
}

// Rebuilds the world from the seed and runs the steps on it, which makes a failure reproducible
// from these two values. No value means that no failure was found, which includes a sequence that
// ends the app, just as the test itself skips such a walk.
std::optional<std::string> replay(std::uint64_t seed, const std::vector<Step>& steps) {
  World w = startedWorld(seed);
  for (const Step& step : steps) perform(w, step);
  if (w.terminated) return std::nullopt;
  return check(w);
}

// Drops steps one at a time, from the end, while the walk still fails.
std::vector<Step> shortened(std::uint64_t seed, std::vector<Step> steps) {
  // Goes round again after any success, because removing one step can make another superfluous
  // that was still needed when it was tried. It ends after a full pass that removes nothing.
  for (bool dropped = true; dropped;) {
    dropped = false;
    // Counts down with the decrement in the condition, which works for an unsigned index. After a
    // removal the next index is still in range: of five steps, removing index 4 leaves four, and
    // index 3 is tried next.
    for (std::size_t i = steps.size(); i-- > 0;) {
      std::vector<Step> fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      // Any failure will do, not necessarily the one first found, so the shortened sequence may
      // end in a different message.
      if (replay(seed, fewer)) {
        steps = std::move(fewer);
        dropped = true;
      }
    }
  }
  return steps;
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  // An unset or empty variable gives the fallback. Text that does not begin with a number is read
  // as 0.
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(RandomWalkTest, EveryWalkEndsWhereTheAppCanRestStopAndQuit) {
  const std::uint64_t first = fromEnvironment("LW_STATE_WALK_SEED", kFirstSeed);
  const std::uint64_t walks = fromEnvironment("LW_STATE_WALKS", kWalks);
  const std::uint64_t length = fromEnvironment("LW_STATE_WALK_STEPS", kWalkSteps);
  for (std::uint64_t seed = first; seed < first + walks; ++seed) {
    test::SeededRandomSource random(seed);
    World w = startedWorld(seed);
    std::vector<Step> steps;
    for (std::uint64_t i = 0; i < length && !w.terminated; ++i) {
      // The step is drawn from the current state and performed at once, so each choice reflects
      // all steps before it.
      steps.push_back(randomStep(w, random));
      perform(w, steps.back());
    }
    if (w.terminated) continue;
    const std::optional<std::string> failure = check(w);
    if (!failure) continue;
    const std::vector<Step> shortest = shortened(seed, steps);
    std::ostringstream report;
    // The shortened sequence is replayed once more for its message, which may differ from that of
    // the full walk; the seed is printed because the start-up state depends on it.
    report << "seed " << seed << ": " << replay(seed, shortest).value_or(*failure)
           << "\nafter the start-up and these " << shortest.size() << " steps:";
    for (const Step& step : shortest) report << "\n  " << step.label();
    ADD_FAILURE() << report.str();
    // The first failing seed ends the test, so a run reports one sequence and not one for each
    // seed that fails.
    return;
  }
}

}  // namespace
}  // namespace lw
