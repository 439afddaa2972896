#pragma once

// The look the dashboard, settings and setup views share: the user's light or dark choice, the
// three colours that follow it, and what the shared header and icon buttons show. Plain values:
// the Qt views draw them.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class UserDefaults;

inline constexpr std::string_view kAppearanceDefaultsKey = "presentation.appearance";

enum class CompanionAppearance { system, light, dark };
inline constexpr std::array kAllCompanionAppearances{CompanionAppearance::system, CompanionAppearance::light,
                                                     CompanionAppearance::dark};

// "system", "light", "dark".
std::string_view toString(CompanionAppearance appearance);
// Exactly the three raw values; nothing for any other text.
std::optional<CompanionAppearance> parseCompanionAppearance(std::string_view raw);
// "settings.theme." followed by the raw value.
std::string titleKey(CompanionAppearance appearance);

// The stored choice; absent, non-text or unknown values read as `system`.
CompanionAppearance loadCompanionAppearance(const UserDefaults& defaults);
void storeCompanionAppearance(UserDefaults& defaults, CompanionAppearance appearance);

// Whether a view is drawn dark: `system` follows the desktop's scheme.
bool drawsDark(CompanionAppearance appearance, bool desktopPrefersDark);

struct RgbColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  bool operator==(const RgbColor&) const = default;
};

// The two colours that change with the appearance; the card background is the platform's control
// background, which changes by itself.
enum class PaletteColor { accent, windowBackground };
RgbColor paletteColor(PaletteColor color, bool dark);

// What an icon button looks like in one moment: the accent only while enabled and hovered.
struct IconButtonLook {
  bool usesAccent = false;
  double opacity = 1.0;
  // Accent at 0.12 behind the symbol, or nothing.
  bool showsHighlight = false;
  bool operator==(const IconButtonLook&) const = default;
};
IconButtonLook iconButtonLook(bool enabled, bool hovered);

// The window header's buttons on the dashboard and on the settings page.
struct WindowHeaderButton {
  std::string titleKey;
  std::string symbol;
  bool enabled = true;
  // "Esc" or "Ctrl+,".
  std::string shortcut;
  std::string accessibilityHintKey;
  enum class Action { openMeetings, presentSettings, closeSettings };
  Action action = Action::openMeetings;
  bool operator==(const WindowHeaderButton&) const = default;
};

struct WindowHeaderModel {
  // "settings.window.title" on the settings page; empty on the dashboard, which shows the brand.
  std::string titleKey;
  bool showsBrand = false;
  std::vector<WindowHeaderButton> buttons;
  bool operator==(const WindowHeaderModel&) const = default;
};

WindowHeaderModel windowHeaderModel(bool showsSettings, bool settingsAvailable,
                                    const std::optional<std::string>& meetingsURL);

}  // namespace lw
