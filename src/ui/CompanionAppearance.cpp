/*
 * Maps the appearance choice to its stored text and back, and turns flags into plain values for
 * colours, icon buttons and the window header. The text from toString is the hub: parsing compares
 * against it, the title key is built from it and the store writes it. Only the load and store pair
 * touches UserDefaults; the other results depend on the arguments alone.
 */
#include "ui/CompanionAppearance.h"

#include "core/UserDefaults.h"

namespace lw {

std::string_view toString(CompanionAppearance appearance) {
  switch (appearance) {
    case CompanionAppearance::system:
      return "system";
    case CompanionAppearance::light:
      return "light";
    case CompanionAppearance::dark:
      return "dark";
  }
  // Reached only by a value outside the enum, such as one made by a cast. The switch has no
  // default, so compilers can warn when a new enumerator lacks a case.
  return "system";
}

std::optional<CompanionAppearance> parseCompanionAppearance(std::string_view raw) {
  for (CompanionAppearance appearance : kAllCompanionAppearances) {
    // Searching with toString keeps both directions in step. A new enumerator must also join
    // kAllCompanionAppearances, or its stored text does not parse and loading falls back to
    // `system`.
    if (toString(appearance) == raw) return appearance;
  }
  return std::nullopt;
}

std::string titleKey(CompanionAppearance appearance) { return "settings.theme." + std::string(toString(appearance)); }

CompanionAppearance loadCompanionAppearance(const UserDefaults& defaults) {
  if (auto stored = defaults.string(kAppearanceDefaultsKey).value()) {
    if (auto parsed = parseCompanionAppearance(*stored)) return *parsed;
  }
  return CompanionAppearance::system;
}

void storeCompanionAppearance(UserDefaults& defaults, CompanionAppearance appearance) {
  defaults.setString(kAppearanceDefaultsKey, toString(appearance));
}

bool drawsDark(CompanionAppearance appearance, bool desktopPrefersDark) {
  switch (appearance) {
    case CompanionAppearance::system:
      return desktopPrefersDark;
    case CompanionAppearance::light:
      return false;
    case CompanionAppearance::dark:
      return true;
  }
  return desktopPrefersDark;
}

RgbColor paletteColor(PaletteColor color, bool dark) {
  switch (color) {
    case PaletteColor::accent:
      return dark ? RgbColor{0.96, 0.34, 0.41} : RgbColor{0.68, 0.07, 0.16};
    case PaletteColor::windowBackground:
      return dark ? RgbColor{0.1, 0.1, 0.1} : RgbColor{0.96, 0.965, 0.975};
  }
  return {};
}

IconButtonLook iconButtonLook(bool enabled, bool hovered) {
  IconButtonLook look;
  look.usesAccent = enabled && hovered;
  look.showsHighlight = enabled && hovered;
  look.opacity = enabled ? 1.0 : 0.45;
  return look;
}

WindowHeaderModel windowHeaderModel(bool showsSettings, bool settingsAvailable,
                                    const std::optional<std::string>& meetingsURL) {
  using Action = WindowHeaderButton::Action;
  WindowHeaderModel model;
  if (showsSettings) {
    model.titleKey = "settings.window.title";
    model.buttons.push_back({"action.closeSettings", "xmark", true, "Esc", "hint.closeSettings", Action::closeSettings});
    return model;
  }
  model.showsBrand = true;
  // Without a meetings address this button is still listed, but disabled; an unavailable settings
  // button is left out altogether.
  model.buttons.push_back({"dashboard.meetings", "calendar", meetingsURL.has_value(), "", "", Action::openMeetings});
  if (settingsAvailable) {
    model.buttons.push_back({"action.settings", "slider.horizontal.3", true, "Ctrl+,", "", Action::presentSettings});
  }
  return model;
}

}  // namespace lw
