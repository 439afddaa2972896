#pragma once

// The dashboard's column of cards and the small cards and rows it inserts: what each shows and
// which intent each control sends, computed from the state. The Qt views draw these.

#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "state/AppPresentation.h"
#include "state/AppState.h"
#include "state/UserIntent.h"
#include "ui/DashboardCardsModel.h"
#include "ui/SettingsModel.h"

namespace lw {

// One action row: its texts and the intent a click sends.
struct MenuActionRowModel {
  std::string titleKey;
  std::string hintKey;
  UserIntent intent;
  bool operator==(const MenuActionRowModel&) const = default;
};

// How an action row is drawn: red when destructive, else the platform accent while active
// (hovered, focused or pressed), on a background of that colour at 0.12 (0.2 pressed).
struct MenuRowLook {
  enum class Color { primary, accent, red, clear };
  Color foreground = Color::primary;
  Color background = Color::clear;
  double backgroundOpacity = 0;
  bool operator==(const MenuRowLook&) const = default;
};
MenuRowLook menuRowLook(bool isDestructive, bool isHovered, bool isFocused, bool isPressed);

// The permission explanation: its action row only when the action and both its keys are given;
// the "action.ok" row always.
struct PermissionCardModel {
  bool showsRequestProgress = false;
  std::vector<MenuActionRowModel> rows;
  bool operator==(const PermissionCardModel&) const = default;
};
PermissionCardModel permissionCardModel(const std::optional<UserIntent>& action,
                                        const std::optional<std::string>& actionTitleKey,
                                        const std::optional<std::string>& actionHintKey, bool showsRequestProgress);

// The meeting picker's buttons: the label verbatim, and the choice's own index to send.
std::vector<MenuActionRowModel> meetingPickerRows(const std::vector<AssociatedMeetingChoicePresentation>& choices);

struct ConnectionCardModel {
  std::string titleKey;
  std::string detailKey = "dashboard.connectionDetail";
  // The detail text and the settings button, both only past the microphone step.
  bool showsDetail = false;
  bool showsSettingsButton = false;
  bool operator==(const ConnectionCardModel&) const = default;
};

struct StatusCardModel {
  std::string titleKey;
  std::string detailKey;
  std::vector<MenuActionRowModel> rows;
  bool operator==(const StatusCardModel&) const = default;
};

// The dashboard's column, top to bottom; an absent card takes no place. The recent recordings
// list always ends it.
struct CompanionMenuModel {
  std::optional<ConnectionCardModel> connection;
  RecorderCardModel recorder;
  std::optional<PermissionCardModel> permission;
  std::vector<MenuActionRowModel> meetingChoices;
  bool showsMeetingLoading = false;
  bool showsPairingProgress = false;
  std::optional<StatusCardModel> status;
  // The first-run setup card instead of the sources card.
  bool showsSetup = false;
  SourcesCardModel sources;
  bool operator==(const CompanionMenuModel&) const = default;
};

// `pages`: the permission card offers no action that could only open a page the desktop lacks.
CompanionMenuModel companionMenuModel(const AppState& state, const DesktopSettingsPages& pages);

// The intents the status card never lists: the settings page offers them.
const std::vector<UserIntent>& excludedMenuActionIntents();
// Whether an action of the presentation becomes a row of the status card: not an excluded one,
// nor the record button's own.
bool includesMenuAction(const MenuActionPresentation& action, const AppState& state);
bool includesMenuAction(const MenuActionPresentation& action, const DashboardRecordingPresentation& recorder);
// Whether the status card is shown: while idle, recording or stopping only with an associated
// capture notice; always otherwise.
bool showsMenuActions(const AppState& state);
// Before the notification step the setup card stands in for the sources card.
bool showsSetupCard(const AppState& state);

}  // namespace lw
