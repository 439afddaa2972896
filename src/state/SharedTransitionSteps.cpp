/*
 * Decides what an event does to the application state: each step checks the current session,
 * associated capture flow and connection, then returns a changed copy with a list of effects, or
 * the given state with a rejection. Nothing is carried out here; recording, uploading and
 * permission requests are only described as effects. Where an answer is awaited, a fresh id from
 * the context goes into both the state and the effect, so the two name the same operation. The
 * session and the associated capture flow are separate variants in one state, so steps that end a
 * recording have to keep them in accord. Larger steps are built from smaller ones, while
 * withdrawStaleQuestions and appendUploadFailedNotification adjust a result that is already
 * finished.
 */
#include "state/SharedTransitionSteps.h"

#include <utility>
#include <variant>

#include "state/ServiceEventFamilies.h"

namespace lw {

namespace {

// Compiles only if Case occurs exactly once among the variant's alternatives, so a removed or
// misspelled case is caught at build time.
template <class Case, class Variant>
bool is(const Variant& value) {
  return std::holds_alternative<Case>(value);
}

// For a repeated event whose work is already under way or done: it counts as accepted, but nothing
// is started a second time.
TransitionResult unchanged(const AppState& state) { return TransitionResult::accepted(state); }

// Callers pass the state they received, not their edited copy, so half-made changes never leak out
// with a rejection.
TransitionResult invalid(const AppState& state) {
  return TransitionResult::rejected(state, TransitionRejection::invalidTransition);
}

// Does no checking of its own; both callers test the prerequisites first. One id ends up in the
// session, in the effect and, for a microphone start, in the marker, so all three refer to the
// same preparation.
TransitionResult beginAdHocPreparation(AppState state, const TransitionContext& context,
                                       bool microphoneTriggered) {
  const Uuid id = context.newUuid();
  state.session = session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, id};
  state.recordingPrompt = prompt::None{};
  // A manual start clears the marker, so one left by an earlier microphone start is not taken to
  // belong to this preparation.
  state.microphoneTriggeredAdHocPreparationOperation =
      microphoneTriggered ? OperationID{id} : std::nullopt;
  const bool keepAnyLength = state.recordingAutomationPreferences.keepsRecordingsOfAnyLength;
  std::vector<AppEffect> effects{
      effect::BeginAdHocRecording{FixedSystemCaptureTarget::globalMix, id, keepAnyLength}};
  return TransitionResult::accepted(std::move(state), std::move(effects));
}

// The running recording of an associated capture, for every case that holds one.
const AssociatedCaptureActive* associatedActive(const AssociatedCaptureFlow& flow) {
  // The pointer refers into the flow passed in. It is valid only while that object lives and keeps
  // its current case, so do not call this on a temporary or on a state about to be changed.
  return std::visit(
      [](const auto& flowCase) -> const AssociatedCaptureActive* {
        // Decided for each case at compile time: a new flow case with a member called active is
        // picked up without an edit here, and one without it yields null.
        if constexpr (requires { flowCase.active; }) {
          return &flowCase.active;
        } else {
          return nullptr;
        }
      },
      flow);
}

// The recording is being cancelled, or was cancelled: the server already knows it ends.
bool cancellationUnderWay(const AssociatedCaptureFlow& flow) {
  // Every case listed here must hold an active recording, because callers dereference
  // associatedActive after this test without a null check.
  return is<associated::Cancelling>(flow) || is<associated::CancellationRejected>(flow) ||
         is<associated::CancellationUnknown>(flow) || is<associated::CancelledLocally>(flow);
}

// True only in Recording. A session already in Stopping gives false, which keeps
// stopAssociatedCaptureAfterLoss from asking for a second stop.
bool recordsSystemMixCandidate(const SessionState& session) {
  const auto* recording = std::get_if<session::Recording>(&session);
  return recording != nullptr && recording->candidate.id == kSystemMixCandidateID;
}

SessionState stoppingSystemMix() {
  return session::Stopping{RecordingCandidate{std::string(kSystemMixCandidateID)}};
}

// Replaces the session whatever it holds and ends any quit in progress, so the caller must first
// make sure nothing in the session is still needed. Where a recording may be running, use
// actionRequiredUnlessRecording.
TransitionResult actionRequired(AppState state, ActionRequiredReason reason,
                                std::vector<AppEffect> effects = {}) {
  state.session = session::ActionRequired{reason};
  state.quit = QuitState::none;
  return TransitionResult::accepted(std::move(state), std::move(effects));
}

// A failure of the permissions request or of an update is shown in the session, unless the
// session carries a recording: its later answers must find it there, and a quit waiting for it
// goes on. Nor does it replace a question already asked, whose retry would be lost with it.
TransitionResult actionRequiredUnlessRecording(AppState state, ActionRequiredReason reason) {
  if (service_event::sessionCarriesRecording(state.session) ||
      is<session::ActionRequired>(state.session)) {
    // The caller's other changes, such as a released permission id or a deferred update, are still
    // kept; only the session and the quit stay as they were.
    return TransitionResult::accepted(std::move(state));
  }
  return actionRequired(std::move(state), reason);
}

}  // namespace

TransitionResult confirmAdHocRecordingStep(const AppState& state,
                                           const TransitionContext& context) {
  // Checks less than canOfferAdHocRecording: the connection, the deployment prompt and the
  // microphone monitoring preference play no part, so a question already on screen can be
  // confirmed while unpaired.
  const bool allowed =
      state.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared &&
      allowsCapture(state.permissions) && isAtRest(state.associatedCapture) &&
      is<session::AdHocConfirming>(state.session);
  if (!allowed) {
    return TransitionResult::rejected(state, TransitionRejection::recordingPrerequisitesNotMet);
  }
  return beginAdHocPreparation(state, context, false);
}

// Unlike the confirmed start, this may go from Idle straight to AdHocPreparing, without passing
// through AdHocConfirming.
TransitionResult startMicrophoneTriggeredAdHocRecording(const AppState& state,
                                                        const TransitionContext& context) {
  if (!canOfferAdHocRecording(state)) {
    return TransitionResult::rejected(state, TransitionRejection::recordingPrerequisitesNotMet);
  }
  return beginAdHocPreparation(state, context, true);
}

bool canOfferAdHocRecording(const AppState& state) {
  // A failed upload's notice does not block a new recording; starting one overwrites that notice,
  // since both live in the session. An AdHocCandidate session is not enough.
  const bool sessionAllows = is<session::Idle>(state.session) ||
                             is<session::AdHocConfirming>(state.session) ||
                             isActionRequired(state.session, ActionRequiredReason::uploadFailed);
  // Of the connection states only pairing and disconnecting stand in the way, so an unpaired app
  // can still offer a recording.
  return state.recordingAutomationPreferences.monitorsMicrophoneActivity &&
         state.deploymentConnectPrompt == DeploymentConnectPromptState::hidden &&
         state.connection != ConnectionState::pairing &&
         state.connection != ConnectionState::disconnecting &&
         state.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared &&
         allowsCapture(state.permissions) && isAtRest(state.associatedCapture) && sessionAllows;
}

// The id is part of the session case, so leaving AdHocPreparing forgets it without a separate
// reset.
std::optional<Uuid> adHocPreparationOperation(const AppState& state) {
  if (const auto* preparing = std::get_if<session::AdHocPreparing>(&state.session)) {
    return preparing->operation;
  }
  return std::nullopt;
}

std::optional<Uuid> associatedPreparationOperation(const AppState& state) {
  if (const auto* preparing = std::get_if<associated::Preparing>(&state.associatedCapture)) {
    return preparing->operation;
  }
  return std::nullopt;
}

// The caller has to pass the returned effects on: the state forgets the scheduled stop here, so
// its id would be lost and the stop could no longer be cancelled by it.
std::vector<AppEffect> resetMicrophoneActivityTracking(AppState& state) {
  std::vector<AppEffect> effects;
  // Must come before the reset below, which erases the id the cancellation needs.
  if (state.microphoneStopOperation) {
    effects.emplace_back(effect::CancelMicrophoneStop{*state.microphoneStopOperation});
  }
  state.microphoneStopOperation.reset();
  state.microphoneActivityObservedAt.reset();
  state.microphoneActivityCycle.reset();
  state.startPromptSuppressedCycle.reset();
  state.stopPromptSuppressedCycle.reset();
  // Clears whichever prompt is showing, a manual-start question included.
  state.recordingPrompt = prompt::None{};
  state.microphoneActivity = microphone_activity::Inactive{};
  return effects;
}

std::vector<AppEffect> associatedHeartbeatStopEffects(const AppState& state) {
  std::vector<AppEffect> effects;
  if (is<associated::Active>(state.associatedCapture) ||
      cancellationUnderWay(state.associatedCapture) ||
      is<associated::ClaimTruthUnknown>(state.associatedCapture)) {
    // Each case admitted by the condition holds an active recording, so the pointer is not null.
    // Adding a case without one to the condition would break this line.
    effects.emplace_back(
        effect::StopAssociatedHeartbeat{associatedActive(state.associatedCapture)->recordingID});
  }
  return effects;
}

// An Active flow gives a heartbeat stop followed by StopRecording. A flow with no claimed
// recording gives StopRecording alone. One being cancelled gives a heartbeat stop and a local stop
// for the same recording id.
std::vector<AppEffect> associatedCaptureStopEffects(const AppState& state) {
  if (cancellationUnderWay(state.associatedCapture)) {
    const std::string& id = associatedActive(state.associatedCapture)->recordingID;
    return {effect::StopAssociatedHeartbeat{id}, effect::StopAssociatedRecordingLocally{id}};
  }
  std::vector<AppEffect> effects = associatedHeartbeatStopEffects(state);
  effects.emplace_back(effect::StopRecording{});
  return effects;
}

std::optional<AssociatedRecordingPlan> associatedMeetingChoice(
    const MeetingContextResponse& context, std::int64_t index) {
  // Tested before the cast, which would turn a negative index into a huge unsigned position.
  if (index < 0) return std::nullopt;
  auto position = static_cast<std::size_t>(index);
  // A recommendation takes position 0 and shifts the alternatives by one. With a recommendation
  // and two alternatives, index 1 becomes position 0 and picks the first alternative, index 2
  // picks the second, and index 3 becomes position 2 and gives nothing. Without a recommendation,
  // index 0 is the first alternative.
  if (context.recommendation) {
    if (position == 0) return AssociatedRecordingPlan{*context.recommendation};
    --position;
  }
  if (position >= context.alternatives.size()) return std::nullopt;
  return AssociatedRecordingPlan{context.alternatives[position]};
}

// Each call advances at most one step. Where an answer is needed first, the step stays put and
// only the request goes out; a later call moves on once the state holds the answer.
TransitionResult continueOnboardingStep(const AppState& state, const TransitionContext& context) {
  AppState next = state;
  switch (state.onboarding) {
    case OnboardingState::checking:
    case OnboardingState::ready:
      return invalid(state);
    case OnboardingState::microphoneSetup:
      switch (state.microphonePermission) {
        case PermissionStatus::denied:
        case PermissionStatus::unavailable:
          // The onboarding step does not change, so the user can continue from here again after
          // granting the permission in the settings.
          return TransitionResult::accepted(
              state, {effect::OpenPermissionSettings{PermissionKind::microphone}});
        case PermissionStatus::granted:
          next.onboarding = OnboardingState::ready;
          return TransitionResult::accepted(std::move(next));
        case PermissionStatus::notDetermined: {
          // A request is still open, so pressing again neither draws a new id nor asks twice.
          if (state.permissionOperation) return unchanged(state);
          const Uuid op = context.newUuid();
          next.permissions = PermissionsState::requesting;
          next.permissionOperation = op;
          return TransitionResult::accepted(std::move(next),
                                            {effect::RequestSystemPermissionsFor{op}});
        }
      }
      // Reached only if the permission holds none of the values handled above.
      return invalid(state);
    case OnboardingState::notificationSetup: {
      if (state.notificationOperation) return unchanged(state);
      // Any answer will do, a refusal included: notifications do not hold up the setup. The
      // microphone step is skipped if that permission is already granted.
      if (state.notificationAuthorization != NotificationAuthorizationState::notDetermined) {
        next.onboarding = state.microphonePermission == PermissionStatus::granted
                              ? OnboardingState::ready
                              : OnboardingState::microphoneSetup;
        return TransitionResult::accepted(std::move(next));
      }
      const Uuid op = context.newUuid();
      next.notificationOperation = op;
      return TransitionResult::accepted(std::move(next),
                                        {effect::RequestNotificationAuthorization{op}});
    }
    case OnboardingState::murmletSetup:
      // Only a pairing in progress blocks this step; it can be finished while unpaired.
      if (state.connection == ConnectionState::pairing) return invalid(state);
      next.onboardingSchemaIsCurrent = true;
      next.onboarding = OnboardingState::ready;
      // A notice left in the session, for instance by a failed pairing, would otherwise outlive
      // the setup and keep the session from being idle.
      if (is<session::ActionRequired>(next.session)) next.session = session::Idle{};
      return TransitionResult::accepted(std::move(next));
  }
  return invalid(state);
}

// Accepts in every case; when not paired, or with automatic uploads off, the state comes back as
// it was with no effects.
TransitionResult startPendingUploads(AppState state) {
  std::vector<AppEffect> effects;
  if (state.connection == ConnectionState::paired &&
      state.recordingAutomationPreferences.uploadsAutomatically) {
    BackgroundUploadRows& rows = state.backgroundUploads;
    // A connection restored means the keyring answered: what waited for it goes first.
    for (const BackgroundUploadWork::Phase phase :
         {BackgroundUploadWork::Phase::uploadAwaitingKeychain, BackgroundUploadWork::Phase::uploadPending}) {
      // One full pass per phase, in row order. If rows A and C are uploadPending and B is
      // uploadAwaitingKeychain, the effects come out as B, A, C.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const BackgroundUploadWork& row = std::as_const(rows)[i];
        if (row.phase != phase) continue;
        effects.emplace_back(effect::UploadClosedRecording{row.recordingID});
        // Marking the row in the same step as the effect keeps a second call from uploading the
        // recording again. The effect is built first, from the row as it was before the update.
        rows.update(i, [](BackgroundUploadWork& pending) {
          pending.phase = BackgroundUploadWork::Phase::uploading;
        });
      }
    }
  }
  return TransitionResult::accepted(std::move(state), std::move(effects));
}

AppState invalidateAdHocRuntimeCapability(AppState state) {
  state.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  // The id goes with the capability; otherwise the state would still name a preparation for the
  // runtime just given up.
  state.adHocRecordingRuntimePreparationOperation.reset();
  return state;
}

TransitionResult resumeUploadsAndPrepareAdHocRuntime(const AppState& state,
                                                     const TransitionContext& context) {
  TransitionResult result = startPendingUploads(state);
  // Being busy counts only while the capability is prepared. After
  // invalidateAdHocRuntimeCapability it is not, so reprepareAdHocRuntime gets a new preparation
  // even during a recording.
  const bool runtimeBusy =
      state.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared &&
      (is<session::Recording>(state.session) || is<session::Stopping>(state.session) ||
       is<session::StopRecovery>(state.session) || is<session::AdHocPreparing>(state.session));
  // The uploads started above are still returned; only the preparation is left out.
  if (runtimeBusy) return result;
  const Uuid op = context.newUuid();
  // The old runtime stops counting as prepared as soon as a new one is requested, so
  // confirmAdHocRecordingStep and canOfferAdHocRecording refuse in the meantime.
  result.state.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  result.state.adHocRecordingRuntimePreparationOperation = op;
  result.effects.emplace_back(effect::PrepareAdHocRecordingRuntime{op});
  return result;
}

TransitionResult reprepareAdHocRuntime(const AppState& state, const TransitionContext& context) {
  TransitionResult resumed =
      resumeUploadsAndPrepareAdHocRuntime(invalidateAdHocRuntimeCapability(state), context);
  std::vector<AppEffect> effects;
  effects.reserve(resumed.effects.size() + 1);
  effects.emplace_back(effect::InvalidateAdHocRecordingRuntime{});
  // With two uploads to start, the final order is invalidate, upload, upload, prepare.
  for (AppEffect& e : resumed.effects) effects.push_back(std::move(e));
  resumed.effects = std::move(effects);
  return resumed;
}

AppState abandonAdHocSession(AppState state) {
  if (is<session::AdHocPreparing>(state.session) || is<session::AdHocCandidate>(state.session) ||
      is<session::AdHocConfirming>(state.session)) {
    state.session = session::Idle{};
  }
  // Cleared whatever the session is, so the marker cannot outlast the preparation it belonged to.
  state.microphoneTriggeredAdHocPreparationOperation.reset();
  return state;
}

void promptAdHocStartIfAsked(AppState& state, const TransitionContext& context) {
  if (allowsCapture(state.permissions) &&
      state.adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared &&
      isAtRest(state.associatedCapture) && is<session::AdHocCandidate>(state.session) &&
      state.recordingAutomationPreferences.asksBeforeStart) {
    // The session and the prompt must change together: withdrawStaleQuestions removes a
    // manual-start question whose session is not AdHocConfirming.
    state.session = session::AdHocConfirming{};
    state.recordingPrompt = prompt::ConfirmManualStart{context.newUuid()};
  }
}

void settleOnboardingAfterBootstrap(AppState& state) {
  if (state.onboardingMicrophoneStatusLoaded && state.onboardingNotificationStatusLoaded &&
      state.onboardingConnectionResolved) {
    state.onboardingBootstrapOperation.reset();
    // The notification answer only has to be loaded; its value does not matter. The microphone
    // permission alone decides which step follows.
    state.onboarding = state.microphonePermission == PermissionStatus::granted
                           ? OnboardingState::ready
                           : OnboardingState::microphoneSetup;
  } else {
    state.onboarding = OnboardingState::checking;
  }
}

// What happens depends on how far the flow had come: before a start it simply goes idle, a start
// in progress is cancelled by its id, and a claimed recording loses its heartbeat. A flow in none
// of these positions comes back unchanged, without effects.
TransitionResult stopAssociatedCaptureAfterLoss(const AppState& state) {
  AppState next = state;
  std::vector<AppEffect> effects;
  const bool systemMix = recordsSystemMixCandidate(state.session);
  // Refers to the input state, not to next, so the pointers taken from it below stay valid while
  // next.associatedCapture is overwritten.
  const auto& flow = state.associatedCapture;
  if (is<associated::LoadingContext>(flow) || is<associated::Selecting>(flow) ||
      is<associated::Confirming>(flow)) {
    next.associatedCapture = associated::Idle{};
  } else if (const auto* preparing = std::get_if<associated::Preparing>(&flow)) {
    next.associatedCapture = associated::Idle{};
    effects.emplace_back(effect::CancelAssociatedRecordingStart{preparing->operation});
  } else if (const auto* active = std::get_if<associated::Active>(&flow)) {
    // The recording's data is kept, because the flow still needs its id although the claim can no
    // longer be confirmed.
    next.associatedCapture = associated::ClaimTruthUnknown{active->active};
    effects.emplace_back(effect::StopAssociatedHeartbeat{active->active.recordingID});
    // Only a session in Recording with the system mix is moved to Stopping here; other sessions
    // keep their state and get no stop effect.
    if (systemMix) {
      next.session = stoppingSystemMix();
      effects.emplace_back(effect::StopRecording{});
    }
  } else if (is<associated::Cancelling>(flow) || is<associated::CancellationUnknown>(flow)) {
    const auto* cancelling = std::get_if<associated::Cancelling>(&flow);
    const auto* unknown = std::get_if<associated::CancellationUnknown>(&flow);
    // The enclosing condition admits just these two cases, so exactly one of the two pointers is
    // set.
    const AssociatedCaptureActive& active = cancelling ? cancelling->active : unknown->active;
    const Uuid op = cancelling ? cancelling->operation : unknown->operation;
    // Once the recording has stopped, its cancellation's answer was all the flow waited for,
    // and after the loss it will not come: the outcome stays shown in the session.
    const bool carriesRecording =
        is<session::Recording>(state.session) || is<session::Stopping>(state.session);
    // A Cancelling flow during a recording becomes CancellationUnknown with the same operation id;
    // with an idle session it becomes Idle. Both branches are wrapped in AssociatedCaptureFlow
    // because the conditional needs a common type.
    next.associatedCapture = carriesRecording
                                 ? AssociatedCaptureFlow{associated::CancellationUnknown{active, op}}
                                 : AssociatedCaptureFlow{associated::Idle{}};
    effects.emplace_back(effect::StopAssociatedHeartbeat{active.recordingID});
    if (systemMix) {
      next.session = stoppingSystemMix();
      // A local stop rather than StopRecording, the same choice associatedCaptureStopEffects makes
      // while a cancellation is under way.
      effects.emplace_back(effect::StopAssociatedRecordingLocally{active.recordingID});
    }
  } else if (const auto* held = associatedActive(flow)) {
    // cancellationRejected, cancelledLocally and claimTruthUnknown: only the heartbeat stops.
    effects.emplace_back(effect::StopAssociatedHeartbeat{held->recordingID});
  }
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

TransitionResult applyTrackHealth(const AppState& state, AudioTrack track, TrackStatus status) {
  const auto* recording = std::get_if<session::Recording>(&state.session);
  if (recording == nullptr) return invalid(state);
  AppState next = state;
  (track == AudioTrack::microphone ? next.trackHealth.microphone : next.trackHealth.system) =
      status;
  // One working track is enough to go on. If the microphone fails first, only its health is
  // recorded; when the system track fails too, the stop below follows.
  if (next.trackHealth.microphone != TrackStatus::failed ||
      next.trackHealth.system != TrackStatus::failed) {
    return TransitionResult::accepted(std::move(next));
  }
  std::vector<AppEffect> effects;
  // The recording stops now, so a microphone stop still scheduled must not fire later.
  if (next.microphoneStopOperation) {
    effects.emplace_back(effect::CancelMicrophoneStop{*next.microphoneStopOperation});
    next.microphoneStopOperation.reset();
  }
  if (is<prompt::ConfirmStop>(next.recordingPrompt)) next.recordingPrompt = prompt::None{};
  // The candidate is read through a pointer into the input state, so replacing next.session does
  // not invalidate it.
  next.session = session::Stopping{recording->candidate};
  // Stopped as the user's stop would be: a recording whose cancellation is under way stops only
  // locally, so that the server never takes it for a finished recording.
  for (AppEffect& e : associatedCaptureStopEffects(state)) effects.push_back(std::move(e));
  return TransitionResult::accepted(std::move(next), std::move(effects));
}

SessionState sessionAfterRecording(const AppState& state) {
  if (is<associated::LateCreateReconciliationRejected>(state.associatedCapture) ||
      is<associated::LateCreateReconciliationUnknown>(state.associatedCapture)) {
    return session::ActionRequired{ActionRequiredReason::associatedCreateRecoveryUnresolved};
  }
  return session::Idle{};
}

AppState failSessionUpload(AppState state) {
  state.session = session::ActionRequired{ActionRequiredReason::uploadFailed};
  // Only a safe stop is ended. actionRequired would clear every quit state, an open quit question
  // included, which is why it is not used here.
  if (state.quit == QuitState::safeStopping) state.quit = QuitState::none;
  return state;
}

TransitionResult withdrawStaleQuestions(TransitionResult result) {
  // A rejected result is returned untouched, stale questions included.
  if (result.rejection) return result;
  AppState& state = result.state;
  // Only the bootstrap's restore waits for the keyring; once it answered or gave way, so did that.
  if (!state.bootstrapOperation || state.connection != ConnectionState::unpaired) {
    state.connectionRestoreAwaitsKeychain = false;
  }
  // Arises, for example, after abandonAdHocSession, which makes the session idle but leaves the
  // prompt alone.
  if (std::holds_alternative<prompt::ConfirmManualStart>(state.recordingPrompt) &&
      !std::holds_alternative<session::AdHocConfirming>(state.session)) {
    state.recordingPrompt = prompt::None{};
  }
  // Tested against the rows as they are after the transition, since the row may have changed since
  // the question was asked.
  if (state.pendingBackupDeletionID &&
      !hasDeletableBackup(state.backgroundUploads, *state.pendingBackupDeletionID)) {
    state.pendingBackupDeletionID.reset();
  }
  if (state.pendingFailedRecordingDeletionID &&
      !hasDeletableFailedRecording(state.backgroundUploads,
                                   *state.pendingFailedRecordingDeletionID)) {
    state.pendingFailedRecordingDeletionID.reset();
  }
  return result;
}

// Do not wrap the upload and finalization failures from the two functions below: they already
// carry this notification and it would be sent twice.
TransitionResult appendUploadFailedNotification(TransitionResult result) {
  if (!result.rejection) result.effects.push_back(uploadFailedNotification());
  return result;
}

TransitionResult applyUnknownExternalOutcome(const AppState& state, UnknownOperation operation,
                                             const TransitionContext& context) {
  AppState next = state;
  // Each case first checks that its operation is still the one in progress. If not, it breaks out
  // to the rejection at the end, so a late answer changes nothing.
  switch (operation) {
    case UnknownOperation::idle:
      if (!is<session::Idle>(state.session)) break;
      return actionRequired(std::move(next), ActionRequiredReason::unknownExternalOutcome);
    case UnknownOperation::pairing:
      if (state.connection != ConnectionState::pairing) break;
      // A retry is a new pairing with a new id; the old one would only block saving an address.
      next.pairingOperation.reset();
      next.connection = ConnectionState::unpaired;
      return actionRequired(std::move(next), ActionRequiredReason::unknownExternalOutcome);
    case UnknownOperation::permissions:
      if (state.permissions != PermissionsState::requesting) break;
      // The id and the requesting state are given up together, so the permissions can be requested
      // again.
      next.permissionOperation.reset();
      next.permissions = PermissionsState::unknown;
      return actionRequiredUnlessRecording(std::move(next),
                                           ActionRequiredReason::unknownExternalOutcome);
    case UnknownOperation::claim: {
      const auto* claiming = std::get_if<session::Claiming>(&state.session);
      // Claim and recording start share the Claiming session and are told apart by its claim
      // state: while it is requested only the claim can be in doubt, and once approved only the
      // recording start.
      if (claiming == nullptr || claiming->claim != ClaimState::requested) break;
      return actionRequired(std::move(next), ActionRequiredReason::unknownExternalOutcome);
    }
    case UnknownOperation::recordingStart: {
      const auto* claiming = std::get_if<session::Claiming>(&state.session);
      if (claiming == nullptr || claiming->claim != ClaimState::approved) break;
      return actionRequired(std::move(next), ActionRequiredReason::unknownExternalOutcome);
    }
    case UnknownOperation::recordingStop:
      // A repeated answer is accepted without effect, since the recovery is already showing.
      if (is<session::StopRecovery>(state.session)) return unchanged(state);
      if (const auto* stopping = std::get_if<session::Stopping>(&state.session)) {
        // The candidate is carried over, so the recovery still knows which recording it concerns.
        next.session = session::StopRecovery{stopping->candidate};
        next.quit = QuitState::none;
        return TransitionResult::accepted(std::move(next));
      }
      break;
    case UnknownOperation::finalization:
      // The question is already showing; accepting the repeat unchanged avoids a second
      // notification.
      if (isActionRequired(state.session, ActionRequiredReason::finalizationUnknown)) {
        return unchanged(state);
      }
      if (!is<session::Finalizing>(state.session)) break;
      return actionRequired(std::move(next), ActionRequiredReason::finalizationUnknown,
                            {uploadFailedNotification()});
    case UnknownOperation::upload:
      if (!is<session::Uploading>(state.session)) break;
      return TransitionResult::accepted(failSessionUpload(state), {uploadFailedNotification()});
    case UnknownOperation::disconnect:
      if (state.connection != ConnectionState::disconnecting) break;
      // The server may have acted: the request is kept so that a retry repeats it, and the
      // user is offered the retry and the local disconnect, as for any disconnect that must
      // be retried. The runtime the disconnect invalidated is prepared again.
      next.connection = ConnectionState::paired;
      next.disconnectOperation.reset();
      next.session = session::ActionRequired{ActionRequiredReason::disconnectRetryRequired};
      // Connection and session must be set before this call: uploads start only while paired, and
      // with the session at ActionRequired the runtime does not count as busy, so a preparation is
      // requested.
      return resumeUploadsAndPrepareAdHocRuntime(next, context);
  }
  return invalid(state);
}

TransitionResult applyServiceUnavailable(const AppState& state, UnavailableOperation operation,
                                         const TransitionContext& context) {
  AppState next = state;
  switch (operation) {
    case UnavailableOperation::pairing:
      if (state.connection != ConnectionState::pairing) break;
      next.pairingOperation.reset();
      next.connection = ConnectionState::unpaired;
      return actionRequired(std::move(next), ActionRequiredReason::serviceUnavailable);
    case UnavailableOperation::permissions:
      if (state.permissions != PermissionsState::requesting) break;
      next.permissionOperation.reset();
      next.permissions = PermissionsState::unknown;
      return actionRequiredUnlessRecording(std::move(next),
                                           ActionRequiredReason::serviceUnavailable);
    case UnavailableOperation::claim:
    case UnavailableOperation::recording:
      // Unlike the unknown outcomes, the claim state does not matter here: requested or approved,
      // the session ends in the same notice.
      if (!is<session::Claiming>(state.session)) break;
      return actionRequired(std::move(next), ActionRequiredReason::serviceUnavailable);
    case UnavailableOperation::finalization:
      if (!is<session::Finalizing>(state.session)) break;
      return actionRequired(std::move(next), ActionRequiredReason::finalizationFailed,
                            {uploadFailedNotification()});
    case UnavailableOperation::upload:
      if (!is<session::Uploading>(state.session)) break;
      return TransitionResult::accepted(failSessionUpload(state), {uploadFailedNotification()});
    case UnavailableOperation::update:
      // Only an update that has been found can be deferred; in other update states the answer is
      // rejected.
      if (state.update != UpdateState::available && state.update != UpdateState::downloaded &&
          state.update != UpdateState::installable) {
        break;
      }
      next.update = UpdateState::deferred;
      // The update stays deferred even if a recording or an earlier question keeps the notice from
      // being shown.
      return actionRequiredUnlessRecording(std::move(next),
                                           ActionRequiredReason::serviceUnavailable);
    case UnavailableOperation::disconnect: {
      if (state.connection != ConnectionState::disconnecting) break;
      // A definite answer: the request is over, and a new disconnect starts afresh. The runtime
      // the disconnect invalidated is prepared again.
      next.connection = ConnectionState::paired;
      next.disconnectOperation.reset();
      next.pendingDisconnectOperation.reset();
      const TransitionResult failed =
          actionRequired(std::move(next), ActionRequiredReason::serviceUnavailable);
      // Only the state is taken from the intermediate result. It was built without effects, so
      // nothing is lost.
      return resumeUploadsAndPrepareAdHocRuntime(failed.state, context);
    }
  }
  return invalid(state);
}

}  // namespace lw
