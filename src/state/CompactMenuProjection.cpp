/*
 * Turns the application state into the value that the status-bar menu shows. The factory first
 * settles whether the connect entry is shown, because the status line and the recording command
 * both depend on that answer. The command comes from the shared intent availability rules, so an
 * enabled command is one those rules allow at that moment. The remaining helpers derive the
 * meetings link and the warning mark from the connection, the session and the background uploads.
 * Turning the finished value into ordered rows is a separate step that reads only its fields.
 */
#include "state/CompactMenuProjection.h"

#include <algorithm>
#include <utility>

#include "core/Check.h"
#include "records/DeploymentURL.h"
#include "state/AppPresentation.h"
#include "state/DurationFormatting.h"
#include "state/IntentAvailability.h"

namespace lw {

namespace {

using Phase = BackgroundUploadWork::Phase;

template <class Case>
bool sessionIs(const AppState& state) {
  return std::holds_alternative<Case>(state.session);
}

// The menu offers none of the two stop-prompt answers, the only intents whose availability
// depends on the continuous clock.
bool available(const UserIntent& intent, const AppState& state) {
  return isIntentAvailable(intent, state, ContinuousInstant{});
}

// Picks at most one status line by testing the session first and the general conditions
// afterwards. A missing value means that the connect entry stands alone at the top of the menu.
std::optional<CompactMenuProjection::Status> statusFor(const AppState& state, bool showsConnect,
                                                       WallDate now) {
  namespace status = compact_menu::status;
  // A recording without a deployment still shows how long it runs.
  if (showsConnect && !menuBarIconPresentation(state).showsRecordingIndicator) return std::nullopt;
  if (sessionIs<session::Recording>(state)) {
    if (!state.recordingStartedAt) return status::Recording{};
    // With a start 65 seconds before now the line carries "1:05".
    return status::Recording{formatElapsedSince(state.recordingStartedAt, now)};
  }
  if (sessionIs<session::Stopping>(state) || sessionIs<session::StopRecovery>(state)) {
    return status::Stopping{};
  }
  if (sessionIs<session::Uploading>(state) || sessionIs<session::Idle>(state) ||
      sessionIs<session::Uploaded>(state)) {
    // The order ranks what holds the user back. A state that both awaits the keychain and has
    // unfinished onboarding shows the keychain case, and monitoring is named only once onboarding
    // is ready.
    if (state.connectionRestoreAwaitsKeychain) return status::AwaitingKeychain{};
    if (state.onboarding != OnboardingState::ready) return status::Preparing{};
    if (state.recordingAutomationPreferences.monitorsMicrophoneActivity) {
      return status::Monitoring{};
    }
    return status::Ready{};
  }
  if (sessionIs<session::ActionRequired>(state)) return status::ActionRequired{};
  // Sessions not named above, such as a candidate or an ad-hoc preparation, end here.
  return status::Preparing{};
}

struct CommandChoice {
  CompactMenuProjection::Command command;
  bool enabled;
};

// Tries the stop intents before the start intents and returns the first one available. Stopping is
// tried whatever showsConnect says, so a recording made without a connection can still be stopped
// from the menu.
CommandChoice commandFor(const AppState& state, bool showsConnect) {
  using compact_menu::command::Start;
  using compact_menu::command::Stop;
  if (available(intent::StopRecording{}, state)) return {Stop{intent::StopRecording{}}, true};
  if (available(intent::RetryStop{}, state)) return {Stop{intent::RetryStop{}}, true};
  // While the connect entry is shown no start is enabled, even if the rules would allow an ad-hoc
  // recording. An unpaired idle session therefore falls through to the disabled start command.
  if (!showsConnect) {
    if (available(intent::ConfirmAdHocRecording{}, state)) {
      return {Start{intent::ConfirmAdHocRecording{}}, true};
    }
    if (available(intent::RequestManualRecording{}, state)) {
      return {Start{intent::RequestManualRecording{}}, true};
    }
  }
  // Nothing can be done now: show, disabled, the command that fits the session.
  if (sessionIs<session::Recording>(state) || sessionIs<session::Stopping>(state) ||
      sessionIs<session::StopRecovery>(state)) {
    // Reached while stopping, or in stop recovery when the retry is not available.
    return {Stop{intent::StopRecording{}}, false};
  }
  return {Start{intent::RequestManualRecording{}}, false};
}

std::optional<std::string> murmletURLFor(const AppState& state) {
  if (state.connection != ConnectionState::paired || !state.deploymentURL) return std::nullopt;
  // The stored text is checked again: only an address that still validates becomes a link.
  try {
    return DeploymentURL::validate(*state.deploymentURL).value() + "meetings";
  } catch (const DeploymentURLValidationError&) {
    return std::nullopt;
  }
}

bool rowNeedsAttention(const BackgroundUploadWork& work) {
  // An error code or a failed server state outranks the phase. A row in backupRetained normally
  // gives false, but with an action error code it gives true.
  if (work.actionErrorCode) return true;
  if (optionalContains(work.serverProcessingState,
                       {"failed", "action_required", "source_reupload_required"})
          .value_or(false)) {
    return true;
  }
  // There is no default case, so a new phase must be sorted into one of the two groups here.
  switch (work.phase) {
    case Phase::uploadPending:
    case Phase::uploadFailed:
    case Phase::uploadAwaitingKeychain:
    case Phase::finalizationPending:
    case Phase::finalizationFailed:
    case Phase::recoveryBlocked:
    case Phase::backupDeletionFailed:
    case Phase::failedRecordingDeletionFailed:
      return true;
    case Phase::uploading:
    case Phase::finalizing:
    case Phase::backupRetained:
    case Phase::backupRemoved:
    case Phase::deletingBackup:
    case Phase::deletingFailedRecording:
    case Phase::reprocessing:
    case Phase::reuploadingSource:
      return false;
  }
  LW_UNREACHABLE("every case is listed");
}

bool dashboardWarningFor(const AppState& state) {
  if (sessionIs<session::StopRecovery>(state) || sessionIs<session::ActionRequired>(state)) {
    return true;
  }
  if (state.associatedCaptureNotice) return true;
  // Track health counts only while a recording start time is set; a failed track without one
  // raises no warning.
  if (state.recordingStartedAt && (state.trackHealth.microphone == TrackStatus::failed ||
                                   state.trackHealth.system == TrackStatus::failed)) {
    return true;
  }
  return std::any_of(state.backgroundUploads.begin(), state.backgroundUploads.end(),
                     rowNeedsAttention);
}

}  // namespace

CompactMenuProjection CompactMenuProjection::fromState(const AppState& state, WallDate now) {
  CompactMenuProjection projection;
  // Until the launch's restore has answered, the installation may well be paired.
  projection.showsConnect = (state.connection == ConnectionState::unpaired && !state.bootstrapOperation) ||
                            state.connection == ConnectionState::revoked ||
                            state.connection == ConnectionState::authRequired;
  // Must follow the assignment of showsConnect, which is passed to both this call and the next.
  projection.status = statusFor(state, projection.showsConnect, now);
  CommandChoice choice = commandFor(state, projection.showsConnect);
  projection.recordingCommand = std::move(choice.command);
  projection.recordingCommandEnabled = choice.enabled;
  projection.murmletURL = murmletURLFor(state);
  projection.dashboardHasWarning = dashboardWarningFor(state);
  return projection;
}

std::vector<CompactMenuProjection::Row> CompactMenuProjection::rows() const {
  namespace row = compact_menu::row;
  // A paired, idle and ready state gives nine rows: status, separator, recording, separator,
  // dashboard, meetings link, separator, settings, quit. An unpaired one without a recording gives
  // eight, with connect in place of the status and no link.
  std::vector<Row> rows;
  if (status) rows.emplace_back(row::Status{*status});
  if (showsConnect) rows.emplace_back(row::Connect{});
  rows.emplace_back(row::Separator{});
  if (recordingCommand) {
    rows.emplace_back(row::Recording{*recordingCommand, recordingCommandEnabled});
  }
  rows.emplace_back(row::Separator{});
  rows.emplace_back(row::Dashboard{dashboardHasWarning});
  if (murmletURL) rows.emplace_back(row::Murmlet{*murmletURL});
  rows.emplace_back(row::Separator{});
  rows.emplace_back(row::Settings{});
  rows.emplace_back(row::Quit{});
  return rows;
}

}  // namespace lw
