/*
 * Checks the view models behind the settings window and the microphone setup card, both computed
 * from an AppState without any user interface. Besides the state, settingsViewModel takes the
 * typed address, a flag that adds the recorder part, a predicate telling which intents are
 * available, and the settings pages the desktop has. Tests vary one of these inputs at a time and
 * compare the resulting buttons, switches and keys, including the intent each control would send.
 * Some controls follow the availability predicate and others ignore it, so passing an empty list
 * is often a deliberate part of a check. The address draft is the one piece that keeps memory
 * between calls, through synchronizeAddressDraft.
 */
#include "ui/SettingsModel.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace lw {
namespace {

// Offers both pages, so that buttons leading to them are present. The first flag governs the two
// audio permission rows, the second the notification row.
const DesktopSettingsPages kSettingsEveryPage{true, true};

// Availability as a fixed set of intents, payloads included.
IntentAvailability settingsAvailable(std::vector<UserIntent> intents) {
  // The set is moved into the lambda's own storage, so the predicate remains valid after the
  // vector passed in is gone.
  return [set = std::unordered_set<UserIntent>(intents.begin(), intents.end())](const UserIntent& i) {
    return set.contains(i);
  };
}

// Keeps the button order, so comparing the result also checks the sequence.
std::vector<UserIntent> settingsIntentsOf(const std::vector<SettingsButton>& buttons) {
  std::vector<UserIntent> out;
  for (const auto& b : buttons) out.push_back(b.intent);
  return out;
}

TEST(SettingsModelTest, TheAddressDraftTakesTheSavedAddressOnlyUntilTheUserEditsIt) {
  struct Step {
    const char* name;
    std::optional<std::string> typed;  // the user's edit before the step
    std::optional<std::string> saved;
    // The text in the field, followed by the saved address it was last synchronized with.
    AddressDraft after;
  };
  // The steps share one draft and depend on their order. After the user types, the field differs
  // from the remembered a.example, so the arrival of b.example changes neither value. Once the
  // text equals a.example again it counts as unedited, and the next saved address, c.example,
  // replaces both. Removing the saved address then empties both, because the draft still matched.
  const Step steps[] = {
      {"nothing saved", std::nullopt, std::nullopt, {"", ""}},
      {"a saved address arrives", std::nullopt, "https://a.example", {"https://a.example", "https://a.example"}},
      {"the user types", "https://mine.example", "https://b.example", {"https://mine.example", "https://a.example"}},
      {"the user clears back", "https://a.example", "https://c.example", {"https://c.example", "https://c.example"}},
      {"the address is removed", std::nullopt, std::nullopt, {"", ""}},
  };
  AddressDraft draft;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An edit touches the text alone. The remembered address stays behind, and the difference
    // between the two is what marks the draft as edited.
    if (step.typed) draft.draft = *step.typed;
    synchronizeAddressDraft(draft, step.saved);
    EXPECT_EQ(draft, step.after);
  }
}

TEST(SettingsModelTest, ConnectNeedsTheSavedAddressExactlyAndPairingAvailableAndSaysSo) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    std::string draft;
    bool pairingAvailable;
    bool connect;
    // Whether the note asking to save first is expected. It appears when saving would be enough to
    // allow connecting, so it stays away if pairing is unavailable or if nothing has been typed.
    bool saveFirstNote;
  };
  // Connect disabled only because the typed address is not saved yet says so.
  const Case cases[] = {
      {"saved and equal", "https://a.example", "https://a.example", true, true, false},
      {"trailing slash", "https://a.example", "https://a.example/", true, false, true},
      {"pairing unavailable", "https://a.example", "https://a.example", false, false, false},
      {"pairing unavailable, typed", "https://a.example", "https://b.example", false, false, false},
      {"nothing saved", std::nullopt, "", true, false, false},
      {"nothing saved, typed", std::nullopt, "https://a.example", true, false, true},
  };
  // The comparison is on the exact string: a.example with a trailing slash differs from the saved
  // address, which disables connecting and brings up the note.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.deploymentURL = c.saved;
    // Saving is available for precisely this draft, so the save button is enabled in each case and
    // connecting is the part that varies.
    std::vector<UserIntent> open = {intent::SaveDeployment{c.draft}};
    if (c.pairingAvailable) open.push_back(intent::BeginPairing{});
    SettingsViewModel model = settingsViewModel(state, c.draft, false, settingsAvailable(open), kSettingsEveryPage);
    // Both buttons must exist before the lines below dereference them; a disabled button is still
    // present.
    ASSERT_TRUE(model.connection.connect && model.connection.save);
    EXPECT_EQ(model.connection.connect->enabled, c.connect);
    EXPECT_EQ(model.connection.connectNoteKey,
              c.saveFirstNote ? std::optional<std::string>("settings.connect.saveFirst") : std::nullopt);
    EXPECT_EQ(model.connection.connect->intent, UserIntent(intent::BeginPairing{}));
    EXPECT_EQ(model.connection.save->intent, UserIntent(intent::SaveDeployment{c.draft}));
    EXPECT_TRUE(model.connection.save->enabled);
    EXPECT_TRUE(model.connection.addressFieldEnabled);
    EXPECT_FALSE(model.connection.connectOnboarding);
  }
}

TEST(SettingsModelTest, TheConnectionSectionFollowsTheConnection) {
  AppState state;
  state.connection = ConnectionState::paired;
  // No address has been saved yet, so the paired section has none to show but still offers to
  // disconnect.
  SettingsViewModel paired = settingsViewModel(state, "", false, settingsAvailable({intent::Disconnect{}}), kSettingsEveryPage);
  EXPECT_TRUE(paired.connection.paired);
  EXPECT_EQ(paired.connection.pairedAddress, std::nullopt);
  ASSERT_TRUE(paired.connection.disconnect);
  EXPECT_TRUE(paired.connection.disconnect->enabled);
  EXPECT_FALSE(paired.connection.save || paired.connection.connect || paired.connection.connectOnboarding);
  // The address must come back character for character, markup included: the model neither strips
  // nor escapes it.
  state.deploymentURL = "https://lw.example/<b>x</b>";
  EXPECT_EQ(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).connection.pairedAddress, state.deploymentURL);
  // Without the intent available the disconnect button stays in place and is disabled, rather than
  // disappearing.
  EXPECT_FALSE(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).connection.disconnect->enabled);

  // Onboarding's Murmlet step: one prominent connect with the draft.
  state.connection = ConnectionState::unpaired;
  state.onboarding = OnboardingState::murmletSetup;
  SettingsViewModel murmlet =
      settingsViewModel(state, "https://typed.example", false, settingsAvailable({intent::ConnectOnboarding{"https://typed.example"}}), kSettingsEveryPage);
  ASSERT_TRUE(murmlet.connection.connectOnboarding);
  // Button values are title key, hint key, intent, enabled flag and prominent flag.
  EXPECT_EQ(*murmlet.connection.connectOnboarding,
            (SettingsButton{"setup.murmlet.connect", std::nullopt, intent::ConnectOnboarding{"https://typed.example"},
                            true, true}));
  EXPECT_FALSE(murmlet.connection.save || murmlet.connection.connect);
  EXPECT_FALSE(murmlet.connection.addressFieldEnabled);

  // Pairing: the field and the progress card both.
  state.onboarding = OnboardingState::ready;
  state.connection = ConnectionState::pairing;
  SettingsViewModel pairing = settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage);
  EXPECT_TRUE(pairing.connection.showsPairingProgress);
  EXPECT_TRUE(pairing.connection.save.has_value());
}

TEST(SettingsModelTest, ActionRequiredOffersOnlyItsOwnActionsInPresentationOrder) {
  AppState state;
  state.connection = ConnectionState::paired;
  state.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
  const AppPresentation presentation = AppPresentation::fromState(state);
  SettingsViewModel model = settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage);
  EXPECT_EQ(model.connection.actionRequiredDetailKey, presentation.detailKey);
  // The expected list is derived by filtering the presentation's actions. The outer loop runs over
  // the presentation, so its order wins over the order in which the four kept intents are written.
  std::vector<UserIntent> expected;
  for (const auto& action : presentation.actions) {
    for (const UserIntent& kept : {UserIntent(intent::RetryPairing{}), UserIntent(intent::RetryDisconnect{}),
                                   UserIntent(intent::RequestLocalDisconnect{}), UserIntent(intent::DismissActionRequired{})}) {
      if (action.intent == kept) expected.push_back(kept);
    }
  }
  // Two empty lists would compare equal, so this makes sure that the comparison below has
  // something to compare.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(settingsIntentsOf(model.connection.actionRequiredButtons), expected);
  // The detail belongs to the session and not to the connection: it goes away once the session is
  // idle, although the connection is still paired.
  state.session = session::Idle{};
  EXPECT_FALSE(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).connection.actionRequiredDetailKey);
}

TEST(SettingsModelTest, EachSwitchShowsItsValueAndFlippingSendsTheOpposite) {
  AppState state;
  // The values are mixed so that the two switches of the upload section differ, as do the two of
  // the automation section. Reading a neighbour's preference would therefore fail.
  state.recordingAutomationPreferences = {false, true, RecordingStopDelay::fiveMinutes, false, true, false, true};
  SettingsViewModel model = settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage);
  struct Row {
    // Refers to a switch inside model, so model has to outlive the rows.
    const SettingsSwitch& row;
    const char* title;
    bool isOn;
    // Carries the negated value: a switch that is off sends true when flipped.
    UserIntent flipped;
  };
  const Row rows[] = {
      {model.upload[0], "settings.uploadAutomatic", false, intent::SetUploadsAutomatically{true}},
      {model.upload[1], "settings.keepRecordings", true, intent::SetKeepsRecordingsOfAnyLength{false}},
      {model.automation[0], "settings.monitorsMicrophoneActivity", false, intent::SetMonitorsMicrophoneActivity{true}},
      {model.automation[1], "settings.askBeforeStartingRecording", true, intent::SetAskBeforeStartingRecording{false}},
      {model.askBeforeStopping, "settings.askBeforeStoppingRecording", false,
       intent::SetAskBeforeStoppingRecording{true}},
      {model.playsNotificationSounds, "settings.playsNotificationSounds", true, intent::SetPlaysNotificationSounds{false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    EXPECT_EQ(r.row.titleKey, r.title);
    EXPECT_EQ(r.row.isOn, r.isOn);
    EXPECT_EQ(r.row.whenFlipped, r.flipped);
    // No intent is available in this test, so these switches are enabled regardless of the
    // predicate, unlike the login switch in the next test.
    EXPECT_TRUE(r.row.enabled);
  }
  EXPECT_EQ(model.automation[0].hintKey, "settings.monitorsMicrophoneActivity.explanation");
  ASSERT_EQ(model.stopDelayChoices.size(), 4u);
  // An index into the choices, counted from zero: five minutes is the third entry and ten minutes
  // the fourth.
  EXPECT_EQ(model.selectedStopDelay, 2u);
  EXPECT_EQ(model.stopDelayChoices[3], (SettingsChoice{"settings.stopDelay.tenMinutes",
                                                       intent::SetStopDelay{RecordingStopDelay::tenMinutes}}));
  // A stored delay the picker does not offer selects nothing.
  state.recordingAutomationPreferences.stopDelay = RecordingStopDelay::tenSeconds;
  // The result is an empty selection and not the nearest choice, so the stored delay is not
  // misrepresented.
  EXPECT_EQ(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).selectedStopDelay, std::nullopt);
}

TEST(SettingsModelTest, OpenAtLoginIsEnabledByTheValueItWouldSend) {
  struct Case {
    StartAtLoginStatus status;
    bool isOn;
    // The value that flipping would send, which is the opposite of isOn in each case. A login
    // entry awaiting approval shows as off and sends true, and it is the one status with an
    // explanatory detail.
    bool sends;
    bool detail;
  };
  const Case cases[] = {
      {StartAtLoginStatus::disabled, false, true, false},
      {StartAtLoginStatus::enabled, true, false, false},
      {StartAtLoginStatus::requiresApproval, false, true, true},
      {StartAtLoginStatus::unavailable, false, true, false},
  };
  for (const Case& c : cases) {
    AppState state;
    state.startAtLogin = c.status;
    // Only the intent with the value to be sent is available. The last check of the loop opens
    // just the opposite value and expects a disabled switch, so the model has to ask about the
    // exact payload.
    auto row = settingsViewModel(state, "", false, settingsAvailable({intent::SetStartAtLogin{c.sends}}), kSettingsEveryPage).openAtLogin;
    EXPECT_EQ(row.isOn, c.isOn);
    EXPECT_EQ(row.whenFlipped, UserIntent(intent::SetStartAtLogin{c.sends}));
    EXPECT_TRUE(row.enabled);
    EXPECT_EQ(row.detailKey.has_value(), c.detail);
    EXPECT_EQ(row.hintKey, "hint.startAtLogin");
    EXPECT_FALSE(settingsViewModel(state, "", false, settingsAvailable({intent::SetStartAtLogin{!c.sends}}), kSettingsEveryPage).openAtLogin.enabled);
  }
}

TEST(SettingsModelTest, PermissionRowsShowTheirStatusAndTheNotificationButtonFollowsTheAnswer) {
  AppState state;
  state.microphonePermission = PermissionStatus::granted;
  state.applicationAudioPermission = PermissionStatus::unavailable;
  // A set operation id means that a notification request is still running. The button stays
  // visible but disabled until the id is reset below.
  state.notificationOperation = Uuid{};
  SettingsViewModel asking = settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage);
  // The rows come in a fixed order: microphone, application audio, notifications. Their number is
  // asserted before they are indexed.
  ASSERT_EQ(asking.permissions.size(), 3u);
  EXPECT_EQ(asking.permissions[0].statusKey, "permissionStatus.granted");
  ASSERT_TRUE(asking.permissions[0].button && asking.permissions[1].button && asking.permissions[2].button);
  EXPECT_EQ(asking.permissions[0].button->intent, UserIntent(intent::OpenPermissionSettings{PermissionKind::microphone}));
  // Unavailable application audio still gets a button to its settings; the status changes the text
  // and not the button.
  EXPECT_EQ(asking.permissions[1].statusKey, "permissionStatus.unavailable");
  EXPECT_EQ(asking.permissions[1].button->intent,
            UserIntent(intent::OpenPermissionSettings{PermissionKind::applicationAudio}));
  EXPECT_EQ(asking.permissions[2].statusKey, "notificationStatus.notDetermined");
  EXPECT_EQ(asking.permissions[2].button,
            (SettingsButton{"setup.notifications.allow", std::nullopt, intent::RequestNotificationAuthorization{}, false}));
  EXPECT_FALSE(asking.showsNotificationDeniedWarning);

  state.notificationOperation.reset();
  // Enabled again with no intent available, so a running request is what blocks this button, not
  // the predicate.
  EXPECT_TRUE(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).permissions[2].button->enabled);
  state.notificationAuthorization = NotificationAuthorizationState::authorized;
  auto authorized = settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).permissions[2];
  EXPECT_EQ(authorized.statusKey, "notificationStatus.authorized");
  // Once the user has answered, asking again gives way to opening the notification settings, and a
  // hint is added.
  EXPECT_EQ(authorized.button, (SettingsButton{"action.openNotificationSettings", "hint.openNotificationSettings",
                                               intent::OpenNotificationSettings{}, true}));
  state.notificationAuthorization = NotificationAuthorizationState::denied;
  EXPECT_TRUE(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).showsNotificationDeniedWarning);
}

// A button that could only open a settings page the desktop lacks would do nothing: it is left out.
TEST(SettingsModelTest, NoButtonOpensASettingsPageTheDesktopLacks) {
  AppState state;
  state.notificationAuthorization = NotificationAuthorizationState::denied;
  struct Case {
    const char* name;
    DesktopSettingsPages pages;
    // Covers both the microphone and the application audio row, which depend on the same page.
    bool soundButtons;
    bool notificationButton;
  };
  const Case cases[] = {
      {"no pages", {false, false}, false, false},
      {"sound only", {true, false}, true, false},
      {"notifications only", {false, true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsViewModel model = settingsViewModel(state, "", false, settingsAvailable({}), c.pages);
    EXPECT_EQ(model.permissions[0].button.has_value(), c.soundButtons);
    EXPECT_EQ(model.permissions[1].button.has_value(), c.soundButtons);
    EXPECT_EQ(model.permissions[2].button.has_value(), c.notificationButton);
    // A missing page removes the button alone; the row and its status remain, so the user still
    // sees that notifications are denied.
    EXPECT_EQ(model.permissions[2].statusKey, "notificationStatus.denied");
  }
  // Asking for notifications needs no page.
  state.notificationAuthorization = NotificationAuthorizationState::notDetermined;
  EXPECT_EQ(settingsViewModel(state, "", false, settingsAvailable({}), {}).permissions[2].button->intent,
            UserIntent(intent::RequestNotificationAuthorization{}));
}

TEST(SettingsModelTest, TheAdvancedSectionListsTheDimensionsItsActionsAndQuit) {
  AppState state;
  state.update = UpdateState::available;
  // The failed pairing adds actions that belong to the connection section. The loop below checks
  // that none of them turns up among the advanced buttons, where only update and associated
  // recording intents may appear.
  state.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
  const AppPresentation presentation = AppPresentation::fromState(state);
  // The third argument asks for the recorder part. The last two checks show that it alone decides,
  // since the state is the same in both calls.
  SettingsViewModel model = settingsViewModel(state, "", true, settingsAvailable({}), kSettingsEveryPage);
  // Equal sizes are required before comparing the first entry of both lists.
  ASSERT_EQ(model.dimensions.size(), presentation.dimensions.size());
  EXPECT_EQ(model.dimensions[0].labelKey, presentation.dimensions[0].labelKey);
  for (const auto& button : model.advancedButtons) {
    EXPECT_TRUE(button.intent == UserIntent(intent::DownloadUpdate{}) || button.intent == UserIntent(intent::DeferUpdate{}) ||
                button.intent == UserIntent(intent::InstallUpdate{}) ||
                button.intent == UserIntent(intent::AbandonAssociatedRecording{}) ||
                button.intent == UserIntent(intent::RetryAssociatedAbandon{}));
  }
  // Quitting is enabled although no intent is available.
  EXPECT_EQ(model.quit, (SettingsButton{"action.quit", std::nullopt, intent::RequestQuit{}, true, false, true}));
  EXPECT_TRUE(model.recorder.has_value());
  EXPECT_FALSE(settingsViewModel(state, "", false, settingsAvailable({}), kSettingsEveryPage).recorder.has_value());
}

TEST(SettingsModelTest, TheSetupCardFollowsOnboardingPermissionAndRequest) {
  struct Case {
    const char* name;
    OnboardingState onboarding;
    PermissionStatus permission;
    bool requesting;
    DesktopSettingsPages pages;
    // Written in the order of the model's fields. The first flag is set while onboarding is still
    // checking, the second when the microphone is denied or unavailable, and the third while a
    // request runs. The button's label and its enabled flag follow. The final two concern checking
    // again: whether it is offered, and whether it can be used at the moment.
    SetupViewModel expected;
  };
  // The label to expect before the user has answered. It needs no settings page, so the case
  // without pages still has it, whereas the settings label below disappears when the sound page is
  // missing.
  const std::optional<std::string> allow = "setup.microphone.allow";
  const std::optional<std::string> openSettings = "action.openMicrophoneSettings";
  // The checking state hides everything else: its case has a denied microphone and a running
  // request, yet just the first flag is set. Comparing "denied" with "unavailable, asking" shows
  // the effect of a request there: checking again is still offered, but its last flag turns false.
  const Case cases[] = {
      {"checking", OnboardingState::checking, PermissionStatus::denied, true, kSettingsEveryPage,
       {"setup.microphone", true, false, false, std::nullopt, false, false, false}},
      {"undetermined", OnboardingState::microphoneSetup, PermissionStatus::notDetermined, false, kSettingsEveryPage,
       {"setup.microphone", false, false, false, allow, true, false, false}},
      {"undetermined, no pages", OnboardingState::microphoneSetup, PermissionStatus::notDetermined, false, {},
       {"setup.microphone", false, false, false, allow, true, false, false}},
      {"undetermined, asking", OnboardingState::microphoneSetup, PermissionStatus::notDetermined, true, kSettingsEveryPage,
       {"setup.microphone", false, false, true, allow, true, false, false}},
      {"granted", OnboardingState::microphoneSetup, PermissionStatus::granted, false, kSettingsEveryPage,
       {"setup.microphone", false, false, false, openSettings, true, false, false}},
      {"granted, asking", OnboardingState::microphoneSetup, PermissionStatus::granted, true, kSettingsEveryPage,
       {"setup.microphone", false, false, true, openSettings, true, false, false}},
      {"denied", OnboardingState::microphoneSetup, PermissionStatus::denied, false, kSettingsEveryPage,
       {"setup.microphone", false, true, false, openSettings, true, true, true}},
      // No microphone and no sound page: checking again is the way forward.
      {"denied, no sound page", OnboardingState::microphoneSetup, PermissionStatus::denied, false, {},
       {"setup.microphone", false, true, false, std::nullopt, true, true, true}},
      {"unavailable, asking", OnboardingState::microphoneSetup, PermissionStatus::unavailable, true, kSettingsEveryPage,
       {"setup.microphone", false, true, true, openSettings, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.onboarding = c.onboarding;
    state.microphonePermission = c.permission;
    // Having an id at all is what marks a request as running; its value does not matter here.
    if (c.requesting) state.permissionOperation = Uuid{};
    // Continuing is available in each case, so differences between the results come from the state
    // and the pages alone.
    EXPECT_EQ(setupViewModel(state, settingsAvailable({intent::ContinueOnboarding{}}), c.pages), c.expected);
  }
  AppState state;
  state.onboarding = OnboardingState::microphoneSetup;
  // The counterpart to the loop: without the continue intent the button is disabled, though the
  // onboarding step is the same.
  EXPECT_FALSE(setupViewModel(state, settingsAvailable({}), kSettingsEveryPage).buttonEnabled);
}

}  // namespace
}  // namespace lw
