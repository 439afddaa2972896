/*
 * Computes what the settings page and the first-run card display, as plain values that can be
 * compared. settingsViewModel derives one AppPresentation from the state and takes the recorder
 * card, the action-required section, the status dimensions and the advanced buttons from it; the
 * other sections read the state directly. A control's intent is built first and, where
 * availability matters, tested with that same payload. The address being typed belongs to the
 * caller, who passes it in, and synchronizeAddressDraft decides when the saved address may replace
 * it.
 */
#include "ui/SettingsModel.h"

namespace lw {
namespace {

// Picks the presentation's actions that equal one of the kept intents. The buttons follow the
// presentation's order, not that of the kept list, and stay enabled by default: being listed by
// the presentation is enough.
std::vector<SettingsButton> filteredActions(const AppPresentation& presentation, const std::vector<UserIntent>& kept) {
  std::vector<SettingsButton> buttons;
  for (const MenuActionPresentation& action : presentation.actions) {
    for (const UserIntent& intent : kept) {
      if (action.intent == intent) {
        buttons.push_back({action.titleKey, std::nullopt, action.intent});
        // One match is enough; going on could add the same action twice if an intent were listed
        // twice.
        break;
      }
    }
  }
  return buttons;
}

// The switch comes out enabled. A caller whose intent can be unavailable has to set that
// afterwards, as is done for opening at login.
SettingsSwitch flag(std::string titleKey, std::optional<std::string> detailKey, std::optional<std::string> hintKey,
                    bool isOn, UserIntent whenFlipped) {
  return {std::move(titleKey), std::move(detailKey), std::move(hintKey), isOn, true, std::move(whenFlipped)};
}

}  // namespace

void synchronizeAddressDraft(AddressDraft& draft, const std::optional<std::string>& savedAddress) {
  // Differing texts mean the user has edited the field. With "a" in both, a saved "b" replaces
  // both; with "ax" typed over "a", the draft stays. An emptied field counts as an edit as well.
  if (draft.draft != draft.lastSynchronized) return;
  draft.draft = savedAddress.value_or("");
  // Recording the copy is what lets the next saved address through; without it the new draft would
  // look like an edit.
  draft.lastSynchronized = draft.draft;
}

std::string languageTitleKey(AppLanguagePreference preference) {
  switch (preference) {
    case AppLanguagePreference::system:
      return "settings.language.system";
    case AppLanguagePreference::english:
      return "settings.language.english";
    case AppLanguagePreference::german:
      return "settings.language.german";
    case AppLanguagePreference::swissGerman:
      return "settings.language.swissGerman";
    case AppLanguagePreference::italian:
      return "settings.language.italian";
    case AppLanguagePreference::french:
      return "settings.language.french";
    case AppLanguagePreference::ukrainian:
      return "settings.language.ukrainian";
    case AppLanguagePreference::spanish:
      return "settings.language.spanish";
  }
  // Reached only by a value outside the enum, which is then shown as the system choice.
  return "settings.language.system";
}

SettingsViewModel settingsViewModel(const AppState& state, const std::string& draft, bool showsRecorder,
                                    const IntentAvailability& isAvailable, const DesktopSettingsPages& pages) {
  const AppPresentation presentation = AppPresentation::fromState(state);
  const RecordingAutomationPreferences& prefs = state.recordingAutomationPreferences;
  SettingsViewModel model;
  // Left absent when not asked for, so the page can tell it from a recorder card with nothing to
  // show.
  if (showsRecorder) {
    model.recorder = recorderCardModel(DashboardRecordingPresentation::fromState(state, presentation));
  }

  ConnectionSectionModel& connection = model.connection;
  connection.paired = state.connection == ConnectionState::paired;
  if (connection.paired) {
    connection.pairedAddress = state.deploymentURL;
    connection.disconnect =
        SettingsButton{"action.disconnect", std::nullopt, intent::Disconnect{}, isAvailable(intent::Disconnect{})};
  } else {
    // Carries the typed text, so availability is judged for what would actually be saved. The
    // field itself is enabled by the same test.
    const UserIntent save = intent::SaveDeployment{draft};
    connection.addressFieldEnabled = isAvailable(save);
    // During this onboarding step one prominent button takes the typed address along in its
    // intent. Save and connect stay absent.
    if (state.onboarding == OnboardingState::murmletSetup) {
      const UserIntent connect = intent::ConnectOnboarding{draft};
      connection.connectOnboarding = SettingsButton{"setup.murmlet.connect", std::nullopt, connect,
                                                    isAvailable(connect), true};
    } else {
      connection.save = SettingsButton{"action.saveMurmletURL", "hint.saveMurmletURL", save, isAvailable(save)};
      // A typed but unsaved address is saved first; the page says so while that is all it takes.
      const bool pairingAvailable = isAvailable(intent::BeginPairing{});
      // BeginPairing carries no address, so the draft has to equal the saved one before connecting
      // is offered. With "a" saved and "ab" typed, connect is disabled and the note appears; with
      // an empty field it is disabled without a note.
      const bool connectable = pairingAvailable && state.deploymentURL && *state.deploymentURL == draft;
      connection.connect = SettingsButton{"action.connectLumenwarden", std::nullopt, intent::BeginPairing{}, connectable};
      if (pairingAvailable && !connectable && !draft.empty()) connection.connectNoteKey = "settings.connect.saveFirst";
    }
  }
  connection.showsPairingProgress = state.connection == ConnectionState::pairing;
  // Apart from the paired and unpaired branches, so these buttons can appear next to either. Only
  // the recovery intents listed here are taken from the presentation's actions.
  if (std::holds_alternative<session::ActionRequired>(state.session)) {
    connection.actionRequiredDetailKey = presentation.detailKey;
    connection.actionRequiredButtons =
        filteredActions(presentation, {intent::RetryPairing{}, intent::RetryDisconnect{},
                                       intent::RequestLocalDisconnect{}, intent::DismissActionRequired{}});
  }

  // Each switch carries the opposite of the value stored now. The model has to be computed again
  // after a change, or a second flip would send the same value as the first.
  model.upload = {
      flag("settings.uploadAutomatic", "settings.uploadAutomatic.detail", std::nullopt, prefs.uploadsAutomatically,
           intent::SetUploadsAutomatically{!prefs.uploadsAutomatically}),
      flag("settings.keepRecordings", "settings.keepRecordings.detail", std::nullopt, prefs.keepsRecordingsOfAnyLength,
           intent::SetKeepsRecordingsOfAnyLength{!prefs.keepsRecordingsOfAnyLength}),
  };

  // Waiting for approval counts as off: the switch shows the explanation, and flipping it asks for
  // opening at login again.
  const bool atLogin = state.startAtLogin == StartAtLoginStatus::enabled;
  model.openAtLogin = flag("settings.openAtLogin",
                           state.startAtLogin == StartAtLoginStatus::requiresApproval
                               ? std::optional<std::string>("startAtLogin.requiresApproval")
                               : std::nullopt,
                           "hint.startAtLogin", atLogin, intent::SetStartAtLogin{!atLogin});
  // Asked with the finished intent, since turning on and turning off may differ in availability.
  model.openAtLogin.enabled = isAvailable(model.openAtLogin.whenFlipped);

  model.automation = {
      flag("settings.monitorsMicrophoneActivity", "settings.monitorsMicrophoneActivity.explanation",
           "settings.monitorsMicrophoneActivity.explanation", prefs.monitorsMicrophoneActivity,
           intent::SetMonitorsMicrophoneActivity{!prefs.monitorsMicrophoneActivity}),
      flag("settings.askBeforeStartingRecording", std::nullopt, std::nullopt, prefs.asksBeforeStart,
           intent::SetAskBeforeStartingRecording{!prefs.asksBeforeStart}),
  };
  // The order here is the order of the choices on the page.
  const std::pair<RecordingStopDelay, const char*> delays[] = {
      {RecordingStopDelay::sixtySeconds, "settings.stopDelay.sixtySeconds"},
      {RecordingStopDelay::threeMinutes, "settings.stopDelay.threeMinutes"},
      {RecordingStopDelay::fiveMinutes, "settings.stopDelay.fiveMinutes"},
      {RecordingStopDelay::tenMinutes, "settings.stopDelay.tenMinutes"},
  };
  for (const auto& [delay, key] : delays) {
    // Runs before the choice is added, so the current size is the index it will get: for three
    // minutes one choice is already there, and the index is 1.
    if (delay == prefs.stopDelay) model.selectedStopDelay = model.stopDelayChoices.size();
    model.stopDelayChoices.push_back({key, intent::SetStopDelay{delay}});
  }
  model.askBeforeStopping = flag("settings.askBeforeStoppingRecording", std::nullopt, std::nullopt,
                                 prefs.asksBeforeStop, intent::SetAskBeforeStoppingRecording{!prefs.asksBeforeStop});

  // Both permissions are settled on the desktop's sound page.
  auto soundPage = [&](SettingsButton button) {
    // Without a sound page the row keeps its label and status and only loses its button.
    return pages.sound ? std::optional<SettingsButton>(std::move(button)) : std::nullopt;
  };
  model.permissions.push_back({"settings.microphonePermission.label",
                               std::string(permissionStatusValueKey(state.microphonePermission)),
                               soundPage({"action.openMicrophoneSettings", "hint.openMicrophoneSettings",
                                          intent::OpenPermissionSettings{PermissionKind::microphone}})});
  model.permissions.push_back({"settings.applicationAudioPermission.label",
                               std::string(permissionStatusValueKey(state.applicationAudioPermission)),
                               soundPage({"action.openApplicationAudioSettings", "hint.openApplicationAudioSettings",
                                          intent::OpenPermissionSettings{PermissionKind::applicationAudio}})});
  std::optional<SettingsButton> notificationButton;
  // Asking for permission does not need a settings page, so this button is offered whatever the
  // desktop has. It is disabled while a notification operation is running. Once the question is
  // settled, the button can only open the notifications page, and is left out if there is none.
  if (state.notificationAuthorization == NotificationAuthorizationState::notDetermined) {
    notificationButton = SettingsButton{"setup.notifications.allow", std::nullopt,
                                        intent::RequestNotificationAuthorization{},
                                        !state.notificationOperation.has_value()};
  } else if (pages.notifications) {
    notificationButton = SettingsButton{"action.openNotificationSettings", "hint.openNotificationSettings",
                                        intent::OpenNotificationSettings{}};
  }
  model.permissions.push_back({"settings.notificationPermission.label",
                               std::string(notificationValueKey(state.notificationAuthorization)),
                               std::move(notificationButton)});
  model.showsNotificationDeniedWarning = state.notificationAuthorization == NotificationAuthorizationState::denied;
  model.playsNotificationSounds =
      flag("settings.playsNotificationSounds", std::nullopt, std::nullopt, prefs.playsNotificationSounds,
           intent::SetPlaysNotificationSounds{!prefs.playsNotificationSounds});

  for (const StateDimensionPresentation& dimension : presentation.dimensions) {
    model.dimensions.push_back({dimension.labelKey, dimension.valueKey});
  }
  // Holds only those update and abandon actions that the presentation lists at the moment, so it
  // can be empty.
  model.advancedButtons =
      filteredActions(presentation, {intent::DownloadUpdate{}, intent::DeferUpdate{}, intent::InstallUpdate{},
                                     intent::AbandonAssociatedRecording{}, intent::RetryAssociatedAbandon{}});
  // The flags are enabled, not prominent, destructive. Quitting is offered without asking for
  // availability.
  model.quit = SettingsButton{"action.quit", std::nullopt, intent::RequestQuit{}, true, false, true};
  return model;
}

SetupViewModel setupViewModel(const AppState& state, const IntentAvailability& isAvailable,
                              const DesktopSettingsPages& pages) {
  SetupViewModel model;
  // Returns with the defaults, so the card has no main button and no recheck while onboarding is
  // still checking.
  if (state.onboarding == OnboardingState::checking) {
    model.checking = true;
    return model;
  }
  // A permission not yet asked for is no recovery case; the normal button handles it.
  model.showsRecovery = state.microphonePermission == PermissionStatus::denied ||
                        state.microphonePermission == PermissionStatus::unavailable;
  model.showsWaiting = state.permissionOperation.has_value();
  // Missing or refused, continuing only opens the sound page: without one the button would do
  // nothing. Reading the microphone again is always possible, and moves on once one is there.
  if (!model.showsRecovery || pages.sound) {
    // A permission not yet determined never counts as recovery, so its button is there even
    // without a sound page.
    model.buttonTitleKey = state.microphonePermission == PermissionStatus::notDetermined
                               ? "setup.microphone.allow"
                               : "action.openMicrophoneSettings";
  }
  model.buttonEnabled = isAvailable(intent::ContinueOnboarding{});
  model.showsRecheck = model.showsRecovery;
  // Disabled while a permission operation runs, so a second reading is not started on top of it.
  model.recheckEnabled = model.showsRecheck && !state.permissionOperation;
  return model;
}

}  // namespace lw
