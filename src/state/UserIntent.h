/*
 * Defines every user request as a small value type and joins them into one variant-like type,
 * UserIntent. An intent carries no behaviour: it is passed with the current state to
 * transitionOnUserIntent, which accepts or rejects it. Each case has at most one payload member,
 * and the hash in UserIntent.cpp finds that member by its name, so a new kind of payload needs a
 * branch there as well. Equality and hashing let intents be compared and used as keys.
 */
#pragma once

// What the user asks for: sent by views, menus and prompts. Cases in declaration order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/Uuid.h"
#include "state/OneOf.h"
#include "state/Permissions.h"
#include "state/RecordingAutomationPreferences.h"
#include "state/SessionState.h"

namespace lw {

namespace intent {
// Pairing, permissions and the claimed recording.
struct BeginPairing {
  // With no members, the defaulted comparison is true for any two values; the case itself is the
  // whole message.
  bool operator==(const BeginPairing&) const = default;
};
struct CancelPairing {
  bool operator==(const CancelPairing&) const = default;
};
struct ShowPermissionExplanation {
  bool operator==(const ShowPermissionExplanation&) const = default;
};
struct RequestPermissions {
  bool operator==(const RequestPermissions&) const = default;
};
struct SelectCandidate {
  // Equality uses the candidate's own comparison while the hash uses its id, so candidates that
  // compare equal must have equal ids.
  RecordingCandidate candidate;
  bool operator==(const SelectCandidate&) const = default;
};
struct ConfirmRecording {
  bool operator==(const ConfirmRecording&) const = default;
};
struct RequestClaim {
  bool operator==(const RequestClaim&) const = default;
};
struct StopRecording {
  bool operator==(const StopRecording&) const = default;
};
struct FinalizeRecording {
  bool operator==(const FinalizeRecording&) const = default;
};

// Ad-hoc recording; a Uuid payload is the attempt of the prompt answered.
struct RequestManualRecording {
  bool operator==(const RequestManualRecording&) const = default;
};
struct ConfirmAdHocRecording {
  bool operator==(const ConfirmAdHocRecording&) const = default;
};
// The attempt ties the answer to one prompt, so an answer to an earlier prompt can be told from an
// answer to the current one. Authorizing and declining the same attempt remain different intents,
// at case positions 11 and 12.
struct AuthorizeAdHocRecording {
  Uuid attempt;
  bool operator==(const AuthorizeAdHocRecording&) const = default;
};
struct DeclineManualRecording {
  Uuid attempt;
  bool operator==(const DeclineManualRecording&) const = default;
};
// No attempt is carried here, so what is to be cancelled has to come from the state.
struct CancelAdHocRecording {
  bool operator==(const CancelAdHocRecording&) const = default;
};

// Onboarding and notifications; the address is the deployment address as typed.
struct ContinueOnboarding {
  bool operator==(const ContinueOnboarding&) const = default;
};
struct ConnectOnboarding {
  // The text is compared character by character, so two spellings of the same address are
  // different intents. Nothing is checked or normalised at this point.
  std::string address;
  bool operator==(const ConnectOnboarding&) const = default;
};
struct RequestNotificationAuthorization {
  bool operator==(const RequestNotificationAuthorization&) const = default;
};
struct DeferNotificationAuthorization {
  bool operator==(const DeferNotificationAuthorization&) const = default;
};
struct OpenNotificationSettings {
  bool operator==(const OpenNotificationSettings&) const = default;
};

// Recording automation preferences (the new value) and the prompts' answers.
struct SetMonitorsMicrophoneActivity {
  // The value defaults to false. It states the wanted setting and is not a toggle, so sending the
  // same intent twice asks for the same result.
  bool enabled{};
  bool operator==(const SetMonitorsMicrophoneActivity&) const = default;
};
struct SetAskBeforeStartingRecording {
  bool enabled{};
  bool operator==(const SetAskBeforeStartingRecording&) const = default;
};
struct SetStopDelay {
  // An enumeration limits the choice to the named delays; the hash uses its length in seconds. A
  // default-built intent asks for sixtySeconds.
  RecordingStopDelay delay{RecordingStopDelay::sixtySeconds};
  bool operator==(const SetStopDelay&) const = default;
};
struct SetAskBeforeStoppingRecording {
  bool enabled{};
  bool operator==(const SetAskBeforeStoppingRecording&) const = default;
};
struct SetPlaysNotificationSounds {
  bool enabled{};
  bool operator==(const SetPlaysNotificationSounds&) const = default;
};
struct SetUploadsAutomatically {
  bool enabled{};
  bool operator==(const SetUploadsAutomatically&) const = default;
};
struct SetKeepsRecordingsOfAnyLength {
  bool enabled{};
  bool operator==(const SetKeepsRecordingsOfAnyLength&) const = default;
};
// This and the prompt answers below share one shape: the type says what was answered and the
// attempt says which prompt it belongs to. The member must keep the name attempt, because the hash
// looks for it.
struct ConfirmAutomaticStartOptIn {
  Uuid attempt;
  bool operator==(const ConfirmAutomaticStartOptIn&) const = default;
};
struct DeclineAutomaticStartOptIn {
  Uuid attempt;
  bool operator==(const DeclineAutomaticStartOptIn&) const = default;
};
struct ConfirmMicrophoneStart {
  Uuid attempt;
  bool operator==(const ConfirmMicrophoneStart&) const = default;
};
struct DeclineMicrophoneStart {
  Uuid attempt;
  bool operator==(const DeclineMicrophoneStart&) const = default;
};
struct ConfirmMicrophoneStop {
  Uuid attempt;
  bool operator==(const ConfirmMicrophoneStop&) const = default;
};
struct KeepMicrophoneRecording {
  Uuid attempt;
  bool operator==(const KeepMicrophoneRecording&) const = default;
};

// Associated recording; the index is the position among the recommendation, when present,
// then the alternatives.
struct RequestAssociatedMeetingContext {
  bool operator==(const RequestAssociatedMeetingContext&) const = default;
};
struct SelectAssociatedMeeting {
  // With a recommendation present, 0 is the recommendation and 1 the first alternative; without
  // one, 0 is the first alternative. The type also admits negative and too large values, so an
  // index by itself does not prove that an entry exists.
  std::int64_t index{};
  bool operator==(const SelectAssociatedMeeting&) const = default;
};
struct AuthorizeAssociatedRecording {
  bool operator==(const AuthorizeAssociatedRecording&) const = default;
};
struct CancelAssociatedSelection {
  bool operator==(const CancelAssociatedSelection&) const = default;
};
// Intents without a payload, like this retry, can be resolved only from the state, since the
// transition receives nothing else that says which recording is meant.
struct RetryAssociatedRecordingStart {
  bool operator==(const RetryAssociatedRecordingStart&) const = default;
};
// An effect has the same name; the namespaces intent and effect keep the user's request apart from
// the work it may lead to.
struct RetryLateAssociatedCreateReconciliation {
  bool operator==(const RetryLateAssociatedCreateReconciliation&) const = default;
};
struct AbandonAssociatedRecording {
  bool operator==(const AbandonAssociatedRecording&) const = default;
};
struct RetryAssociatedAbandon {
  bool operator==(const RetryAssociatedAbandon&) const = default;
};
struct UseLocalRecordingInstead {
  bool operator==(const UseLocalRecordingInstead&) const = default;
};

// Update, disconnect and quit.
struct DownloadUpdate {
  bool operator==(const DownloadUpdate&) const = default;
};
struct DeferUpdate {
  bool operator==(const DeferUpdate&) const = default;
};
// A refusal can carry its own reason, updateInstallationBlocked, instead of the general
// invalidTransition.
struct InstallUpdate {
  bool operator==(const InstallUpdate&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
// Request, confirm and cancel are separate inputs without a payload, so the open question must be
// kept in the state between them. The quit intents below are built the same way.
struct RequestLocalDisconnect {
  bool operator==(const RequestLocalDisconnect&) const = default;
};
struct ConfirmLocalDisconnect {
  bool operator==(const ConfirmLocalDisconnect&) const = default;
};
struct CancelLocalDisconnect {
  bool operator==(const CancelLocalDisconnect&) const = default;
};
struct RequestQuit {
  bool operator==(const RequestQuit&) const = default;
};
struct ConfirmQuit {
  bool operator==(const ConfirmQuit&) const = default;
};
struct CancelQuit {
  bool operator==(const CancelQuit&) const = default;
};

// Acknowledgements and retries.
struct AcknowledgeUploaded {
  bool operator==(const AcknowledgeUploaded&) const = default;
};
struct DismissActionRequired {
  bool operator==(const DismissActionRequired&) const = default;
};
struct DismissPermissionExplanation {
  bool operator==(const DismissPermissionExplanation&) const = default;
};
struct RetryStop {
  bool operator==(const RetryStop&) const = default;
};
struct RetryFinalization {
  bool operator==(const RetryFinalization&) const = default;
};
// This retry names no recording, unlike RetryBackgroundUpload below, which picks one by its id.
struct RetryUpload {
  bool operator==(const RetryUpload&) const = default;
};
struct RetryDisconnect {
  bool operator==(const RetryDisconnect&) const = default;
};
struct RetryPairing {
  bool operator==(const RetryPairing&) const = default;
};

// Background uploads, by recording id.
struct UploadAllBackgroundRecordings {
  bool operator==(const UploadAllBackgroundRecordings&) const = default;
};
struct RetryBackgroundUpload {
  // The id selects one recording among several. An empty or unknown id can be represented, so
  // having this intent does not show that the recording exists.
  std::string recordingID;
  bool operator==(const RetryBackgroundUpload&) const = default;
};
struct RetryBackgroundFinalization {
  std::string recordingID;
  bool operator==(const RetryBackgroundFinalization&) const = default;
};
struct RequestDeleteBackup {
  std::string recordingID;
  bool operator==(const RequestDeleteBackup&) const = default;
};
// Confirming repeats the id, so that a confirmation for one recording can be told from a question
// asked about another: the ids r1 and r2 give unequal intents. Cancelling carries no id and can
// refer only to the question held in the state.
struct ConfirmDeleteBackup {
  std::string recordingID;
  bool operator==(const ConfirmDeleteBackup&) const = default;
};
struct CancelDeleteBackup {
  bool operator==(const CancelDeleteBackup&) const = default;
};
struct RequestDeleteFailedRecording {
  std::string recordingID;
  bool operator==(const RequestDeleteFailedRecording&) const = default;
};
// Deleting a failed recording has its own set of cases, so confirming it cannot be mistaken for
// confirming the deletion of a backup, even with the same recording id.
struct ConfirmDeleteFailedRecording {
  std::string recordingID;
  bool operator==(const ConfirmDeleteFailedRecording&) const = default;
};
struct CancelDeleteFailedRecording {
  bool operator==(const CancelDeleteFailedRecording&) const = default;
};
struct ReprocessRecording {
  std::string recordingID;
  bool operator==(const ReprocessRecording&) const = default;
};
struct ReuploadRecordingSource {
  std::string recordingID;
  bool operator==(const ReuploadRecordingSource&) const = default;
};

// Deployment and system settings.
struct SaveDeployment {
  std::string address;
  bool operator==(const SaveDeployment&) const = default;
};
// This has the same payload as SaveDeployment but is a case of its own, at position 71 instead of
// 70, so the two are unequal even with the same address.
struct SaveDeploymentAndBeginPairing {
  std::string address;
  bool operator==(const SaveDeploymentAndBeginPairing&) const = default;
};
struct CancelDeploymentConnect {
  bool operator==(const CancelDeploymentConnect&) const = default;
};
// The user is not the only source: when the first bootstrap reading finds the login item disabled,
// the system status rules apply this intent with true.
struct SetStartAtLogin {
  bool enabled{};
  bool operator==(const SetStartAtLogin&) const = default;
};
struct OpenPermissionSettings {
  // Empty braces give the enumeration's zero value, so senders should name the kind they mean. The
  // hash uses its numeric value.
  PermissionKind kind{};
  bool operator==(const OpenPermissionSettings&) const = default;
};
}  // namespace intent

using UserIntentCases = std::variant<
    intent::BeginPairing, intent::CancelPairing, intent::ShowPermissionExplanation,
    intent::RequestPermissions, intent::SelectCandidate, intent::ConfirmRecording,
    intent::RequestClaim, intent::StopRecording, intent::FinalizeRecording,
    intent::RequestManualRecording, intent::ConfirmAdHocRecording, intent::AuthorizeAdHocRecording,
    intent::DeclineManualRecording, intent::CancelAdHocRecording, intent::ContinueOnboarding,
    intent::ConnectOnboarding, intent::RequestNotificationAuthorization,
    intent::DeferNotificationAuthorization, intent::OpenNotificationSettings,
    intent::SetMonitorsMicrophoneActivity, intent::SetAskBeforeStartingRecording,
    intent::SetStopDelay, intent::SetAskBeforeStoppingRecording, intent::SetPlaysNotificationSounds,
    intent::SetUploadsAutomatically, intent::SetKeepsRecordingsOfAnyLength,
    intent::ConfirmAutomaticStartOptIn, intent::DeclineAutomaticStartOptIn,
    intent::ConfirmMicrophoneStart, intent::DeclineMicrophoneStart, intent::ConfirmMicrophoneStop,
    intent::KeepMicrophoneRecording, intent::RequestAssociatedMeetingContext,
    intent::SelectAssociatedMeeting, intent::AuthorizeAssociatedRecording,
    intent::CancelAssociatedSelection, intent::RetryAssociatedRecordingStart,
    intent::RetryLateAssociatedCreateReconciliation, intent::AbandonAssociatedRecording,
    intent::RetryAssociatedAbandon, intent::UseLocalRecordingInstead, intent::DownloadUpdate,
    intent::DeferUpdate, intent::InstallUpdate, intent::Disconnect, intent::RequestLocalDisconnect,
    intent::ConfirmLocalDisconnect, intent::CancelLocalDisconnect, intent::RequestQuit,
    intent::ConfirmQuit, intent::CancelQuit, intent::AcknowledgeUploaded,
    intent::DismissActionRequired, intent::DismissPermissionExplanation, intent::RetryStop,
    intent::RetryFinalization, intent::RetryUpload, intent::RetryDisconnect, intent::RetryPairing,
    intent::UploadAllBackgroundRecordings, intent::RetryBackgroundUpload,
    intent::RetryBackgroundFinalization, intent::RequestDeleteBackup, intent::ConfirmDeleteBackup,
    intent::CancelDeleteBackup, intent::RequestDeleteFailedRecording,
    intent::ConfirmDeleteFailedRecording, intent::CancelDeleteFailedRecording,
    intent::ReprocessRecording, intent::ReuploadRecordingSource, intent::SaveDeployment,
    intent::SaveDeploymentAndBeginPairing, intent::CancelDeploymentConnect, intent::SetStartAtLogin,
    intent::OpenPermissionSettings>;
// The count must be changed together with the list, which catches a case added or dropped by
// accident. It does not notice a struct that was declared but never listed, nor a changed order,
// which would alter the positions that the hash starts from.
static_assert(std::variant_size_v<UserIntentCases> == 75);

using UserIntent = OneOf<UserIntentCases>;

// Combines the case position and then the payload; agrees with ==.
std::size_t hashValue(const UserIntent& intent);

}  // namespace lw

// This lets the standard unordered containers use UserIntent as a key without naming a hash type.
// The specialisation must be visible before such a container is first instantiated, which is why
// it sits beside the type.
template <>
struct std::hash<lw::UserIntent> {
  // Because of noexcept, an exception from hashValue would end the program instead of reaching the
  // container.
  std::size_t operator()(const lw::UserIntent& intent) const noexcept {
    return lw::hashValue(intent);
  }
};
