#include "ui/CompanionAppearance.h"

#include <gtest/gtest.h>

#include "support/InMemoryUserDefaults.h"

namespace lw {
namespace {

TEST(CompanionAppearanceTest, TheStoredChoiceReadsBackAndAnythingElseIsSystem) {
  test::InMemoryUserDefaults defaults;
  EXPECT_EQ(loadCompanionAppearance(defaults), CompanionAppearance::system);
  for (CompanionAppearance appearance : kAllCompanionAppearances) {
    storeCompanionAppearance(defaults, appearance);
    EXPECT_EQ(loadCompanionAppearance(defaults), appearance);
    EXPECT_EQ(titleKey(appearance), "settings.theme." + std::string(toString(appearance)));
  }
  for (const char* stored : {"Dark", "dark ", "", "auto"}) {
    defaults.setString(kAppearanceDefaultsKey, stored);
    EXPECT_EQ(loadCompanionAppearance(defaults), CompanionAppearance::system) << stored;
  }
  defaults.setInteger(kAppearanceDefaultsKey, 2);
  EXPECT_EQ(loadCompanionAppearance(defaults), CompanionAppearance::system);
  EXPECT_EQ(titleKey(CompanionAppearance::dark), "settings.theme.dark");
}

TEST(CompanionAppearanceTest, ColoursFollowTheAppearanceInWhichTheyAreDrawn) {
  struct Case {
    CompanionAppearance appearance;
    bool desktopDark;
    RgbColor accent;
    RgbColor window;
  };
  const RgbColor lightAccent{0.68, 0.07, 0.16}, darkAccent{0.96, 0.34, 0.41};
  const RgbColor lightWindow{0.96, 0.965, 0.975}, darkWindow{0.1, 0.1, 0.1};
  const Case cases[] = {
      {CompanionAppearance::system, false, lightAccent, lightWindow},
      {CompanionAppearance::system, true, darkAccent, darkWindow},
      {CompanionAppearance::light, true, lightAccent, lightWindow},
      {CompanionAppearance::dark, false, darkAccent, darkWindow},
  };
  for (const Case& c : cases) {
    const bool dark = drawsDark(c.appearance, c.desktopDark);
    EXPECT_EQ(paletteColor(PaletteColor::accent, dark), c.accent);
    EXPECT_EQ(paletteColor(PaletteColor::windowBackground, dark), c.window);
  }
}

TEST(CompanionAppearanceTest, AnIconButtonTurnsAccentOnlyWhileEnabledAndHovered) {
  EXPECT_EQ(iconButtonLook(true, false), (IconButtonLook{false, 1.0, false}));
  EXPECT_EQ(iconButtonLook(true, true), (IconButtonLook{true, 1.0, true}));
  EXPECT_EQ(iconButtonLook(false, true), (IconButtonLook{false, 0.45, false}));
  EXPECT_EQ(iconButtonLook(false, false), (IconButtonLook{false, 0.45, false}));
}

TEST(CompanionAppearanceTest, TheHeaderShowsTheBrandOrTheSettingsTitleWithItsButtons) {
  using Action = WindowHeaderButton::Action;
  WindowHeaderModel settings = windowHeaderModel(true, true, "https://lw.example/meetings");
  EXPECT_EQ(settings.titleKey, "settings.window.title");
  EXPECT_FALSE(settings.showsBrand);
  ASSERT_EQ(settings.buttons.size(), 1u);
  EXPECT_EQ(settings.buttons[0],
            (WindowHeaderButton{"action.closeSettings", "xmark", true, "Esc", "hint.closeSettings", Action::closeSettings}));

  // No deployment: the meetings button stays, disabled; no settings: its button is absent.
  WindowHeaderModel bare = windowHeaderModel(false, false, std::nullopt);
  EXPECT_TRUE(bare.showsBrand);
  ASSERT_EQ(bare.buttons.size(), 1u);
  EXPECT_EQ(bare.buttons[0].action, Action::openMeetings);
  EXPECT_FALSE(bare.buttons[0].enabled);

  WindowHeaderModel full = windowHeaderModel(false, true, "https://lw.example/meetings");
  ASSERT_EQ(full.buttons.size(), 2u);
  EXPECT_TRUE(full.buttons[0].enabled);
  EXPECT_EQ(full.buttons[1],
            (WindowHeaderButton{"action.settings", "slider.horizontal.3", true, "Ctrl+,", "", Action::presentSettings}));
}

}  // namespace
}  // namespace lw
