#pragma once

// The settings page and the first-run setup card: what each row shows, which intent each control
// sends and whether it is enabled, computed from the state. Enabling asks the state machine's
// own availability table with the payload the control would send.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/AppPresentation.h"
#include "state/AppState.h"
#include "state/UserIntent.h"
#include "ui/AppLanguagePreference.h"
#include "ui/DashboardCardsModel.h"

namespace lw {

using IntentAvailability = std::function<bool(const UserIntent&)>;

// The desktop's own settings pages that the application can open. A button that would only open
// a page the desktop does not have is not offered.
struct DesktopSettingsPages {
  // Microphone and system audio.
  bool sound = false;
  bool notifications = false;
  bool operator==(const DesktopSettingsPages&) const = default;
};

struct SettingsButton {
  std::string titleKey;
  std::optional<std::string> hintKey;
  // Every model fills it; the default only lets the models be built member by member.
  UserIntent intent = intent::RequestQuit{};
  bool enabled = true;
  bool prominent = false;
  bool destructive = false;
  bool operator==(const SettingsButton&) const = default;
};

// An on/off row; flipping it sends `whenFlipped`, the intent carrying the opposite of `isOn`.
struct SettingsSwitch {
  std::string titleKey;
  std::optional<std::string> detailKey;
  // Looked up as the switch's help text.
  std::optional<std::string> hintKey;
  bool isOn = false;
  bool enabled = true;
  UserIntent whenFlipped = intent::SetPlaysNotificationSounds{};
  bool operator==(const SettingsSwitch&) const = default;
};

struct SettingsStatusRow {
  std::string labelKey;
  std::string statusKey;
  // Absent where it would open a settings page the desktop does not have.
  std::optional<SettingsButton> button;
  bool operator==(const SettingsStatusRow&) const = default;
};

struct SettingsChoice {
  std::string titleKey;
  UserIntent intent;
  bool operator==(const SettingsChoice&) const = default;
};

// The address field's text and the saved address last copied into it. The saved address is
// copied only while the user has not edited the field since the last copy.
struct AddressDraft {
  std::string draft;
  std::string lastSynchronized;
  bool operator==(const AddressDraft&) const = default;
};
void synchronizeAddressDraft(AddressDraft& draft, const std::optional<std::string>& savedAddress);

struct ConnectionSectionModel {
  bool paired = false;
  // Paired: the saved address, verbatim, and the disconnect button.
  std::optional<std::string> pairedAddress;
  std::optional<SettingsButton> disconnect;
  // Not paired: the address field and either the onboarding connect button or save and connect.
  bool addressFieldEnabled = false;
  std::optional<SettingsButton> connectOnboarding;
  std::optional<SettingsButton> save;
  std::optional<SettingsButton> connect;
  // Why Connect is disabled while pairing could begin: it connects to the saved address only.
  std::optional<std::string> connectNoteKey;
  // Its cancel sends cancelPairing with no availability test.
  bool showsPairingProgress = false;
  std::optional<std::string> actionRequiredDetailKey;
  std::vector<SettingsButton> actionRequiredButtons;
  bool operator==(const ConnectionSectionModel&) const = default;
};

struct DimensionRow {
  std::string labelKey;
  std::string valueKey;
  bool operator==(const DimensionRow&) const = default;
};

struct SettingsViewModel {
  std::optional<RecorderCardModel> recorder;
  ConnectionSectionModel connection;
  std::vector<SettingsSwitch> upload;
  SettingsSwitch openAtLogin;
  std::vector<SettingsSwitch> automation;
  std::vector<SettingsChoice> stopDelayChoices;
  // Nothing when the stored delay is not one of the choices.
  std::optional<std::size_t> selectedStopDelay;
  SettingsSwitch askBeforeStopping;
  std::vector<SettingsStatusRow> permissions;
  bool showsNotificationDeniedWarning = false;
  SettingsSwitch playsNotificationSounds;
  std::vector<DimensionRow> dimensions;
  std::vector<SettingsButton> advancedButtons;
  SettingsButton quit;
  bool operator==(const SettingsViewModel&) const = default;
};

SettingsViewModel settingsViewModel(const AppState& state, const std::string& draft, bool showsRecorder,
                                    const IntentAvailability& isAvailable, const DesktopSettingsPages& pages);

// "settings.language." followed by the case's name.
std::string languageTitleKey(AppLanguagePreference preference);

// The first-run setup card.
struct SetupViewModel {
  std::string titleKey = "setup.microphone";
  // Only the "setup.checking" progress while onboarding checks.
  bool checking = false;
  bool showsRecovery = false;
  bool showsWaiting = false;
  // Sends continueOnboarding whatever its title. Absent where it could only open a settings page
  // the desktop does not have.
  std::optional<std::string> buttonTitleKey;
  bool buttonEnabled = false;
  // Reads the microphone again: the way forward while it is missing or refused.
  bool showsRecheck = false;
  bool recheckEnabled = false;
  bool operator==(const SetupViewModel&) const = default;
};
SetupViewModel setupViewModel(const AppState& state, const IntentAvailability& isAvailable,
                              const DesktopSettingsPages& pages);

}  // namespace lw
