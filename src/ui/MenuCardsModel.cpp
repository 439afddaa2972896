/*
 * Assembles the dashboard's column of cards from the application state. companionMenuModel
 * computes the presentation once, derives the record button from it, and then fills the cards from
 * these two values, the state and the available settings pages. The smaller functions each decide
 * one thing, such as a row's colours or whether an action is listed, and the assembly calls
 * several of them. The order matters in one place: the setup flag is set first, because the
 * connection and permission cards depend on it.
 */
#include "ui/MenuCardsModel.h"

namespace lw {

MenuRowLook menuRowLook(bool isDestructive, bool isHovered, bool isFocused, bool isPressed) {
  using Color = MenuRowLook::Color;
  const bool active = isHovered || isFocused || isPressed;
  MenuRowLook look;
  // Red wins over the accent, so a destructive row is red even at rest, while its background still
  // waits for the row to be active.
  look.foreground = isDestructive ? Color::red : (active ? Color::accent : Color::primary);
  if (active) {
    look.background = isDestructive ? Color::red : Color::accent;
    look.backgroundOpacity = isPressed ? 0.2 : 0.12;
  }
  return look;
}

PermissionCardModel permissionCardModel(const std::optional<UserIntent>& action,
                                        const std::optional<std::string>& actionTitleKey,
                                        const std::optional<std::string>& actionHintKey, bool showsRequestProgress) {
  PermissionCardModel model;
  model.showsRequestProgress = showsRequestProgress;
  // All three values are dereferenced here, so a single missing one drops the row and leaves only
  // "action.ok".
  if (action && actionTitleKey && actionHintKey) model.rows.push_back({*actionTitleKey, *actionHintKey, *action});
  model.rows.push_back({"action.ok", "hint.ok", intent::DismissPermissionExplanation{}});
  return model;
}

std::vector<MenuActionRowModel> meetingPickerRows(const std::vector<AssociatedMeetingChoicePresentation>& choices) {
  std::vector<MenuActionRowModel> rows;
  rows.reserve(choices.size());
  for (const AssociatedMeetingChoicePresentation& choice : choices) {
    rows.push_back({choice.label, "associated.picker.meetingHint", intent::SelectAssociatedMeeting{choice.index}});
  }
  return rows;
}

const std::vector<UserIntent>& excludedMenuActionIntents() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const std::vector<UserIntent> excluded = {intent::BeginPairing{}, intent::Disconnect{},
                                                   intent::DownloadUpdate{}, intent::DeferUpdate{},
                                                   intent::InstallUpdate{}};
  return excluded;
}

bool includesMenuAction(const MenuActionPresentation& action, const DashboardRecordingPresentation& recorder) {
  for (const UserIntent& excluded : excludedMenuActionIntents()) {
    if (action.intent == excluded) return false;
  }
  // When the recorder has no action, nothing beyond the excluded intents is filtered out.
  return !(recorder.action && recorder.action->intent == action.intent);
}

bool includesMenuAction(const MenuActionPresentation& action, const AppState& state) {
  // Computes the whole presentation from the state on each call; a loop over actions should build
  // the recorder once and use the other overload, as companionMenuModel does.
  return includesMenuAction(action, DashboardRecordingPresentation::fromState(state));
}

bool showsMenuActions(const AppState& state) {
  if (std::holds_alternative<session::Recording>(state.session) ||
      std::holds_alternative<session::Stopping>(state.session) ||
      std::holds_alternative<session::Idle>(state.session)) {
    return state.associatedCaptureNotice.has_value();
  }
  return true;
}

bool showsSetupCard(const AppState& state) {
  return state.onboarding == OnboardingState::checking || state.onboarding == OnboardingState::microphoneSetup;
}

CompanionMenuModel companionMenuModel(const AppState& state, const DesktopSettingsPages& pages) {
  const AppPresentation presentation = AppPresentation::fromState(state);
  // Built over the same presentation as the status rows, so the intent filtered out of those rows
  // is the one the record button carries.
  const DashboardRecordingPresentation recorder = DashboardRecordingPresentation::fromState(state, presentation);
  CompanionMenuModel model;
  model.showsSetup = showsSetupCard(state);

  if (state.connection != ConnectionState::paired) {
    ConnectionCardModel card;
    // Stands unless the presentation has a dimension with the id "connection", whose value then
    // becomes the title.
    card.titleKey = "connection.unpaired";
    for (const StateDimensionPresentation& dimension : presentation.dimensions) {
      if (dimension.id == "connection") {
        card.titleKey = dimension.valueKey;
        break;
      }
    }
    card.showsDetail = !model.showsSetup;
    card.showsSettingsButton = !model.showsSetup;
    // Until the launch's restore has answered (its credential may wait for the keyring), the
    // installation may well be paired: nothing to set up.
    if (state.bootstrapOperation) card.showsSettingsButton = false;
    if (state.connectionRestoreAwaitsKeychain) card.detailKey = "detail.awaitingKeychain";
    model.connection = card;
  }

  model.recorder = recorderCardModel(recorder);

  if (presentation.showsPermissionExplanation && !model.showsSetup) {
    // This is a copy, so it can be reset below without touching the presentation. After a reset
    // the card still appears, with its "action.ok" row alone.
    auto action = presentation.permissionExplanationAction;
    // Once the microphone has been asked for, the action can only open the sound settings.
    if (action && state.microphonePermission != PermissionStatus::notDetermined && !pages.sound) action.reset();
    model.permission = permissionCardModel(
        action ? std::optional<UserIntent>(action->intent) : std::nullopt,
        action ? std::optional<std::string>(action->titleKey) : std::nullopt,
        action ? std::optional<std::string>(action->hintKey) : std::nullopt,
        presentation.permissionExplanationShowsRequestProgress);
  }

  model.meetingChoices = meetingPickerRows(presentation.associatedMeetingChoices);
  model.showsMeetingLoading = presentation.isLoadingAssociatedMeetingContext;
  model.showsPairingProgress = presentation.showsPairingProgress;

  if (showsMenuActions(state)) {
    StatusCardModel card{presentation.titleKey, presentation.detailKey, {}};
    for (const MenuActionPresentation& action : presentation.actions) {
      // Filtering can leave the list empty; the card is still shown then, with its title and
      // detail.
      if (includesMenuAction(action, recorder)) card.rows.push_back({action.titleKey, action.hintKey, action.intent});
    }
    model.status = std::move(card);
  }

  // Filled even when showsSetup is set; that flag tells the view which of the two cards to draw.
  model.sources = sourcesCardModel(state, presentation);
  return model;
}

}  // namespace lw
