// The end of a recording: the microphone stop deadline, the capture's stop, and what became of
// the closed recording in the spool. A safe quit waits for these.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "state/ServiceEventFamilies.h"
#include "state/SharedTransitionSteps.h"

namespace lw::service_event {

namespace {

using Phase = BackgroundUploadWork::Phase;

enum class ClosedOutcome { readyForUpload, discarded, policyFailed };

constexpr std::string_view kLocalCleanupFailed = "local_cleanup_failed";

// What the end of a recording makes of the associated capture: the outcome shown when its
// cancellation was asked for, and whether the flow is over.
struct AssociatedSettlement {
  std::optional<ActionRequiredReason> cancellationOutcome;
  bool flowEnds = false;
};

AssociatedSettlement settleAssociatedCapture(const AssociatedCaptureFlow& flow) {
  return std::visit(
      [](const auto& current) -> AssociatedSettlement {
        using Flow = std::decay_t<decltype(current)>;
        // The cancellation's own answer is still to come and settles the flow.
        if constexpr (std::is_same_v<Flow, associated::Cancelling>) {
          return {ActionRequiredReason::associatedCancellationUnknown, false};
        } else if constexpr (std::is_same_v<Flow, associated::CancellationRejected>) {
          return {ActionRequiredReason::associatedCancellationRejected, true};
        } else if constexpr (std::is_same_v<Flow, associated::CancellationUnknown>) {
          return {ActionRequiredReason::associatedCancellationUnknown, true};
        } else if constexpr (std::is_same_v<Flow, associated::CancelledLocally>) {
          return {ActionRequiredReason::associatedCancelledLocally, true};
        } else {
          return {std::nullopt, std::is_same_v<Flow, associated::Active> ||
                                    std::is_same_v<Flow, associated::ClaimTruthUnknown>};
        }
      },
      flow);
}

struct RecordingStopRules {
  const AppState& s;
  const TransitionContext& context;

  // The stop notification is only for recordings the microphone or the user started locally.
  std::vector<AppEffect> stopNotification() const {
    if (!s.activeMicrophoneRecordingTarget) return {};
    return {recordingNotification(RecordingNotificationKind::stopped, s)};
  }

  // What every end of a recording clears; the notification is taken before.
  AppState recordingEnded() const {
    AppState copy = s;
    copy.protectedWork = ProtectedWorkState::protected_;
    copy.recordingPrompt = prompt::None{};
    copy.microphoneStopOperation.reset();
    copy.activeMicrophoneRecordingTarget.reset();
    copy.recordingStartedAt.reset();
    copy.recordingOrigin.reset();
    return copy;
  }

  TransitionResult operator()(const event::MicrophoneStopDelayElapsed& e) const {
    if (!holds(s.microphoneStopOperation, e.operation) || !s.isRecordingSystemMix()) {
      return rejected(s);
    }
    AppState copy = s;
    copy.microphoneStopOperation.reset();
    // The microphone became active again: the recording goes on.
    if (!s.microphoneWentQuietRecently(context.now)) {
      return TransitionResult::accepted(std::move(copy));
    }
    if (s.recordingAutomationPreferences.asksBeforeStop) {
      copy.recordingPrompt = prompt::ConfirmStop{context.newUuid()};
      return TransitionResult::accepted(std::move(copy));
    }
    copy.recordingPrompt = prompt::None{};
    copy.session = session::Stopping{RecordingCandidate{std::string(kSystemMixCandidateID)}};
    return TransitionResult::accepted(std::move(copy), associatedCaptureStopEffects(s));
  }

  TransitionResult operator()(const event::RecordingStopped&) const {
    if (!std::holds_alternative<session::Stopping>(s.session)) return rejected(s);
    std::vector<AppEffect> effects = stopNotification();
    AppState copy = recordingEnded();

    // An associated capture whose cancellation was asked for ends in the user's hands; every
    // other stopped recording is handed to the upload side.
    const AssociatedSettlement settled = settleAssociatedCapture(s.associatedCapture);
    if (settled.flowEnds) copy.associatedCapture = associated::Idle{};

    if (settled.cancellationOutcome) {
      copy.session = session::ActionRequired{*settled.cancellationOutcome};
      // Nothing more will run for this recording: a quit that waited for it would wait forever,
      // and while it is set the quit command does nothing. The failure is shown instead, and
      // the user can quit again.
      if (s.quit == QuitState::safeStopping) copy.quit = QuitState::none;
      return TransitionResult::accepted(std::move(copy), std::move(effects));
    }
    copy.session = session::Uploading{0};
    return withEffectsFirst({effect::UploadProtectedWork{}},
                            TransitionResult::accepted(std::move(copy), std::move(effects)));
  }

  TransitionResult operator()(const event::ClosedRecordingReadyForUpload& e) const {
    return closed(e.recordingID, ClosedOutcome::readyForUpload);
  }
  TransitionResult operator()(const event::ClosedRecordingDiscarded& e) const {
    return closed(e.recordingID, ClosedOutcome::discarded);
  }
  TransitionResult operator()(const event::ClosedRecordingPolicyFailed& e) const {
    return closed(e.recordingID, ClosedOutcome::policyFailed);
  }

  // The recording is closed in the spool and becomes a background row.
  TransitionResult closed(const std::string& id, ClosedOutcome outcome) const {
    if (!std::holds_alternative<session::Stopping>(s.session) || id.empty()) return rejected(s);
    std::vector<AppEffect> effects = stopNotification();
    AppState copy = recordingEnded();
    // The capture has cleared once its recording is closed, and no stop report follows: an
    // abandoned associated capture is settled here as the stop report would settle it.
    const AssociatedSettlement settled = settleAssociatedCapture(s.associatedCapture);
    if (settled.flowEnds) copy.associatedCapture = associated::Idle{};

    BackgroundUploadRows& rows = copy.backgroundUploads;
    const auto existing = indexOfBackgroundUpload(rows, id, BackgroundPhaseSet::any());
    if (outcome == ClosedOutcome::discarded) {
      removeBackgroundUploadRows(rows, id);
    } else if (existing) {
      rows.update(*existing, [&](BackgroundUploadWork& row) {
        if (!row.startedAt) row.startedAt = s.recordingStartedAt;
        if (outcome == ClosedOutcome::policyFailed) {
          row.phase = Phase::recoveryBlocked;
          row.actionErrorCode = std::string(kLocalCleanupFailed);
        }
      });
    }

    copy.session = settled.cancellationOutcome
                       ? SessionState{session::ActionRequired{*settled.cancellationOutcome}}
                       : sessionAfterRecording(copy);
    if (s.quit == QuitState::safeStopping) {
      // The quit waited for this stop; the closed recording is in the spool for the next launch.
      copy.quit = QuitState::none;
      effects.push_back(effect::TerminateApplication{});
      return TransitionResult::accepted(std::move(copy), std::move(effects));
    }

    auto newRow = [&](Phase phase, std::optional<std::string> actionErrorCode) {
      BackgroundUploadWork row;
      row.recordingID = id;
      row.phase = phase;
      row.startedAt = s.recordingStartedAt;
      row.actionErrorCode = std::move(actionErrorCode);
      return row;
    };
    switch (outcome) {
      case ClosedOutcome::discarded:
        break;
      case ClosedOutcome::policyFailed:
        if (!existing) {
          appendBackgroundUpload(rows, newRow(Phase::recoveryBlocked, std::string(kLocalCleanupFailed)));
        }
        break;
      case ClosedOutcome::readyForUpload: {
        const bool uploadsNow = s.connection == ConnectionState::paired &&
                                s.recordingAutomationPreferences.uploadsAutomatically;
        bool startsUpload = uploadsNow;
        if (existing) {
          BackgroundUploadWork& row = rows[*existing];
          startsUpload = uploadsNow && row.phase == Phase::uploadPending;
          if (startsUpload) row.phase = Phase::uploading;
        } else {
          appendBackgroundUpload(rows,
                                 newRow(uploadsNow ? Phase::uploading : Phase::uploadPending, {}));
        }
        if (startsUpload) effects.insert(effects.begin(), effect::UploadClosedRecording{id});
        break;
      }
    }
    return TransitionResult::accepted(std::move(copy), std::move(effects));
  }
};

}  // namespace

TransitionResult transitionOnRecordingStopEvent(const AppState& state, const ServiceEvent& event,
                                                const TransitionContext& context) {
  return visitFamily(RecordingStopEvents{}, state, event, RecordingStopRules{state, context});
}

}  // namespace lw::service_event
