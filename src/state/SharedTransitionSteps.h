#pragma once

// Small pure steps that both transition functions share. Each works on a copy of the state (or,
// where it takes the state by reference, changes the copy it is given) and draws fresh ids only
// from the context.

#include <cstdint>
#include <optional>
#include <vector>

#include "association/MeetingContext.h"
#include "core/Uuid.h"
#include "state/AppEffect.h"
#include "state/AppState.h"
#include "state/ServiceEvent.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"

namespace lw {

// Starting an ad-hoc recording -------------------------------------------------------------------

// Moves a confirmed ad-hoc session on to its preparation: needs a prepared runtime, capture
// permission, an associated flow at rest and the session in adHocConfirming; otherwise the input
// state with recordingPrerequisitesNotMet.
TransitionResult confirmAdHocRecordingStep(const AppState& state, const TransitionContext& context);

// The same for a start the microphone triggered: guarded by canOfferAdHocRecording, and the
// preparation is remembered as microphone-triggered.
TransitionResult startMicrophoneTriggeredAdHocRecording(const AppState& state,
                                                        const TransitionContext& context);

// Whether microphone activity may offer (or start) a system-mix recording now.
bool canOfferAdHocRecording(const AppState& state);

// The operation of an ad-hoc preparation in progress.
std::optional<Uuid> adHocPreparationOperation(const AppState& state);
// The operation of an associated recording start in progress.
std::optional<Uuid> associatedPreparationOperation(const AppState& state);

// Forgets everything known about microphone activity and its prompts; returns the cancellation
// of a scheduled microphone stop, if one was scheduled.
std::vector<AppEffect> resetMicrophoneActivityTracking(AppState& state);

// Stops the heartbeat of an associated capture that holds a claimed recording.
std::vector<AppEffect> associatedHeartbeatStopEffects(const AppState& state);
// The effects that stop the running recording: locally only while its cancellation is under way
// (the server must not see a plain stop), with stopRecording otherwise.
std::vector<AppEffect> associatedCaptureStopEffects(const AppState& state);

// The plan for the index-th choice: the recommendation (when present), then the alternatives.
std::optional<AssociatedRecordingPlan> associatedMeetingChoice(
    const MeetingContextResponse& context, std::int64_t index);

// One step of the first-run setup, by onboarding step.
TransitionResult continueOnboardingStep(const AppState& state, const TransitionContext& context);

// Upload queue and the ad-hoc runtime ----------------------------------------------------------

// While paired with automatic uploads on, starts every pending row in row order.
TransitionResult startPendingUploads(AppState state);

AppState invalidateAdHocRuntimeCapability(AppState state);

// Starts pending uploads and asks for a fresh runtime preparation, unless a prepared runtime is
// busy with a recording.
TransitionResult resumeUploadsAndPrepareAdHocRuntime(const AppState& state,
                                                     const TransitionContext& context);

// Throws the old runtime away and prepares a new one. The invalidation comes before the
// preparation: the handler's invalidation cancels any preparation already asked for, so the
// other order would drop the new one unanswered.
TransitionResult reprepareAdHocRuntime(const AppState& state, const TransitionContext& context);

// Drops an ad-hoc session that has not started recording.
AppState abandonAdHocSession(AppState state);

// Turns an offered ad-hoc candidate into a confirmation prompt once capture became possible and
// the user wants to be asked.
void promptAdHocStartIfAsked(AppState& state, const TransitionContext& context);

// Onboarding leaves "checking" once the microphone, notification and connection answers are in.
void settleOnboardingAfterBootstrap(AppState& state);

// Winds an associated capture down after the connection was lost. Never rejects.
TransitionResult stopAssociatedCaptureAfterLoss(const AppState& state);

// The session a finished recording leaves: idle, unless a late create's reconciliation failed
// while it ran; that still needs the user's answer, which is asked for only outside a recording.
SessionState sessionAfterRecording(const AppState& state);

// Records a track's health; stops the recording once both tracks failed.
TransitionResult applyTrackHealth(const AppState& state, AudioTrack track, TrackStatus status);

// The session's upload failed. A safe quit was waiting for that upload: it is over, so that the
// user can quit again; a quit question still shown stays.
AppState failSessionUpload(AppState state);

// Closes the questions whose subject is gone, in an accepted result: a manual-start question
// once its session is no longer waiting for it, and a deletion question once its row may no
// longer go. Their answers would be refused, and such a question would stay on screen for good.
// Likewise the keyring wait of a connection restore that is over.
TransitionResult withdrawStaleQuestions(TransitionResult result);

// Adds the upload-failure notification to an accepted result.
TransitionResult appendUploadFailedNotification(TransitionResult result);

// The generic answers for an operation whose outcome is unknown, or that has no service. A
// pairing or disconnect they end releases its ids, so that pairing, disconnecting and saving an
// address stay possible; an unknown disconnect keeps its request for the retry.
TransitionResult applyUnknownExternalOutcome(const AppState& state, UnknownOperation operation,
                                             const TransitionContext& context);
TransitionResult applyServiceUnavailable(const AppState& state, UnavailableOperation operation,
                                         const TransitionContext& context);

}  // namespace lw
