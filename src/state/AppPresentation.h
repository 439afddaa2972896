#pragma once

// What the dashboard, the menu view and the settings view show, computed from the state alone.
// It holds no text: only localization keys (looked up in the "Localizable" table), platform
// symbol names, image asset names, flags, and actions whose intent a view sends when clicked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "state/AppState.h"
#include "state/UserIntent.h"

namespace lw {

enum class PresentationTone { neutral, positive, warning, critical, accent };

// "template" lets the desktop tint the asset; "original" keeps its colours.
enum class MenuBarIconRenderingIntent { template_, original };

struct MenuBarIconPresentation {
  std::string assetName;
  MenuBarIconRenderingIntent renderingIntent = MenuBarIconRenderingIntent::original;
  bool showsRecordingIndicator = false;

  bool operator==(const MenuBarIconPresentation&) const = default;
};

// A button: the intent it sends and its texts. Within a list it is identified by its intent.
struct MenuActionPresentation {
  UserIntent intent;
  std::string titleKey;
  std::string hintKey;

  bool operator==(const MenuActionPresentation&) const = default;
};

// One line of the status table; identified by `id`.
struct StateDimensionPresentation {
  std::string id;
  std::string labelKey;
  std::string valueKey;

  bool operator==(const StateDimensionPresentation&) const = default;
};

// A meeting the user may pick; `index` is what selectAssociatedMeeting sends.
struct AssociatedMeetingChoicePresentation {
  std::int64_t index = 0;
  std::string label;
  std::string associationType;

  bool operator==(const AssociatedMeetingChoicePresentation&) const = default;
};

struct AssociatedConfirmationPresentation {
  std::string meetingLabel;

  bool operator==(const AssociatedConfirmationPresentation&) const = default;
};

// One line of the recordings list; identified by `id`, the recording id.
struct BackgroundRecordingPresentation {
  std::string id{};
  std::string titleKey{};
  std::string statusKey{};
  std::string detailKey{};
  PresentationTone tone{PresentationTone::neutral};
  std::optional<MenuActionPresentation> action{};
  std::optional<std::string> reasonKey{};
  std::optional<std::int64_t> durationSeconds{};
  std::optional<MenuActionPresentation> deletionAction{};
  std::optional<WallDate> startedAt{};
  std::optional<std::int64_t> audioByteCount{};

  bool operator==(const BackgroundRecordingPresentation&) const = default;
};

struct AppPresentation {
  // A platform symbol name.
  std::string icon;
  PresentationTone tone = PresentationTone::neutral;
  MenuBarIconPresentation menuBarIcon;
  // The headline key.
  std::string titleKey;
  std::string detailKey;
  // Always the same twelve rows, in the same order.
  std::vector<StateDimensionPresentation> dimensions;
  // Only actions whose intent is available, each intent at most once.
  std::vector<MenuActionPresentation> actions;
  std::vector<BackgroundRecordingPresentation> backgroundRecordings;
  bool showsQuitConfirmation = false;
  bool showsLocalDisconnectConfirmation = false;
  bool showsPairingProgress = false;
  bool showsPermissionExplanation = false;
  std::optional<MenuActionPresentation> permissionExplanationAction;
  bool permissionExplanationShowsRequestProgress = false;
  std::vector<AssociatedMeetingChoicePresentation> associatedMeetingChoices;
  bool isLoadingAssociatedMeetingContext = false;
  std::optional<AssociatedConfirmationPresentation> associatedConfirmation;

  // Pure and total: reads no clock, and an equal state always gives an equal presentation.
  static AppPresentation fromState(const AppState& state);

  bool operator==(const AppPresentation&) const = default;
};

// The value keys of the status table, shared with the views that show the same values.
std::string_view trackValueKey(TrackStatus status);
std::string_view permissionStatusValueKey(PermissionStatus status);
std::string_view startAtLoginValueKey(StartAtLoginStatus status);
std::string_view notificationValueKey(NotificationAuthorizationState state);

// The menu-bar icon of fromState alone, for the status menu, which needs nothing else of it.
MenuBarIconPresentation menuBarIconPresentation(const AppState& state);

}  // namespace lw
