#pragma once

// The plain enumerations of the application state, and the two-track health record.

#include <array>

namespace lw {

// Pairing and connection status towards the deployment.
enum class ConnectionState { unpaired, pairing, paired, disconnecting, revoked, authRequired };
inline constexpr std::array kAllConnectionStates{
    ConnectionState::unpaired,      ConnectionState::pairing, ConnectionState::paired,
    ConnectionState::disconnecting, ConnectionState::revoked, ConnectionState::authRequired,
};

// The capture-permission flow as the state machine tracks it.
enum class PermissionsState {
  unknown,
  requesting,
  awaitingApplicationAudioEvidence,
  ready,
  denied
};
inline constexpr std::array kAllPermissionsStates{
    PermissionsState::unknown,
    PermissionsState::requesting,
    PermissionsState::awaitingApplicationAudioEvidence,
    PermissionsState::ready,
    PermissionsState::denied,
};

// Capture may run while the system-mix permission is still being confirmed by evidence.
constexpr bool allowsCapture(PermissionsState permissions) {
  return permissions == PermissionsState::awaitingApplicationAudioEvidence ||
         permissions == PermissionsState::ready;
}

// Whether the application holds work that must not be lost ("protected" is a keyword here).
enum class ProtectedWorkState { none, protected_ };
inline constexpr std::array kAllProtectedWorkStates{ProtectedWorkState::none,
                                                    ProtectedWorkState::protected_};

enum class UpdateState { none, available, downloaded, deferred, installable, managedByIT };
inline constexpr std::array kAllUpdateStates{
    UpdateState::none,     UpdateState::available,   UpdateState::downloaded,
    UpdateState::deferred, UpdateState::installable, UpdateState::managedByIT,
};

enum class QuitState { none, confirmationRequired, safeStopping };
inline constexpr std::array kAllQuitStates{QuitState::none, QuitState::confirmationRequired,
                                           QuitState::safeStopping};

enum class PermissionExplanationState { hidden, visible };
inline constexpr std::array kAllPermissionExplanationStates{PermissionExplanationState::hidden,
                                                            PermissionExplanationState::visible};

// The prompt that asks for the deployment address.
enum class DeploymentConnectPromptState { hidden, visible, invalid, saving };
inline constexpr std::array kAllDeploymentConnectPromptStates{
    DeploymentConnectPromptState::hidden,
    DeploymentConnectPromptState::visible,
    DeploymentConnectPromptState::invalid,
    DeploymentConnectPromptState::saving,
};

enum class TrackStatus { unknown, healthy, degraded, failed };
inline constexpr std::array kAllTrackStatuses{TrackStatus::unknown, TrackStatus::healthy,
                                              TrackStatus::degraded, TrackStatus::failed};

// Names one track of the current recording in service events.
enum class AudioTrack { microphone, system };
inline constexpr std::array kAllAudioTracks{AudioTrack::microphone, AudioTrack::system};

// Health of the two tracks of the current recording.
struct RecordingHealth {
  TrackStatus microphone = TrackStatus::unknown;
  TrackStatus system = TrackStatus::unknown;

  bool operator==(const RecordingHealth&) const = default;
};

// How the current recording was started.
enum class RecordingOrigin { manual, automatic, associated, claimed };

enum class AdHocRecordingRuntimeCapability { unavailable, prepared };

// Why the last local recording failed to start.
enum class LocalRecordingStartFailure {
  connectionChanged,
  storageUnavailable,
  captureUnavailable,
  runtimeUnavailable,
  unknown,
};

// A notice left by a failed associated capture.
enum class AssociatedCaptureNotice { contextFailed, recordingStartFailed, claimOutcomeUnknown };

}  // namespace lw
