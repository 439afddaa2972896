#include "ui/AppLocalization.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/InMemoryUserDefaults.h"

namespace lw {
namespace {

using Languages = std::vector<std::string>;

LocalizationTables sampleTables() {
  return LocalizationTables({
      {"en", {{"greeting", "Hello"}, {"farewell", "Goodbye"}, {"elapsed", "Recording {elapsed}"}}},
      {"de", {{"greeting", "Hallo"}, {"elapsed", "Aufnahme {elapsed}"}}},
      {"de-CH", {{"greeting", "Grüezi"}}},
  });
}

struct Fixture {
  std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();

  std::unique_ptr<AppLocalization> make(Languages system) {
    return std::make_unique<AppLocalization>(defaults, std::move(system), sampleTables());
  }
};

TEST(AppLocalizationTest, SystemLanguageResolution) {
  struct Case {
    Languages languages;
    AppLanguagePreference expected;
  };
  const std::vector<Case> cases = {
      {{"de_CH"}, AppLanguagePreference::swissGerman},
      {{"de-ch"}, AppLanguagePreference::swissGerman},
      {{"de-Latn-CH"}, AppLanguagePreference::swissGerman},
      {{"de-AT"}, AppLanguagePreference::german},
      {{"de"}, AppLanguagePreference::german},
      {{"en-GB"}, AppLanguagePreference::english},
      {{"zh-Hans", "es-MX"}, AppLanguagePreference::spanish},
      {{}, AppLanguagePreference::english},
      {{"ja", "pt-BR"}, AppLanguagePreference::english},
      {{"pt-BR", "fr-CA", "de"}, AppLanguagePreference::french},
      {{"", "-", "1x", "it_IT"}, AppLanguagePreference::italian},
      {{"UK"}, AppLanguagePreference::ukrainian},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& l : c.languages) shown += l + " ";
    EXPECT_EQ(AppLocalization::resolveSystemLanguage(c.languages), c.expected) << shown;
  }
}

TEST(AppLocalizationTest, ConstructionReadsTheStoredChoiceAndNeverStoresOrTells) {
  struct Case {
    std::optional<DefaultsValue> stored;
    Languages system;
    AppLanguagePreference preference;
    AppLanguagePreference effective;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"fr-FR"}, AppLanguagePreference::system, AppLanguagePreference::french},
      {std::string("de-CH"), {"it"}, AppLanguagePreference::swissGerman, AppLanguagePreference::swissGerman},
      {std::string("system"), {"uk-UA"}, AppLanguagePreference::system, AppLanguagePreference::ukrainian},
      {std::string("DE"), {"es"}, AppLanguagePreference::system, AppLanguagePreference::spanish},
      {std::string("german"), {}, AppLanguagePreference::system, AppLanguagePreference::english},
      {std::int64_t{3}, {"de"}, AppLanguagePreference::system, AppLanguagePreference::german},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.stored) {
      std::visit([&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) f.defaults->setString(kLanguagePreferenceDefaultsKey, v);
        if constexpr (std::is_same_v<T, std::int64_t>) f.defaults->setInteger(kLanguagePreferenceDefaultsKey, v);
      }, *c.stored);
    }
    auto localization = f.make(c.system);
    EXPECT_EQ(localization->preference(), c.preference);
    EXPECT_EQ(localization->effectiveLanguage(), c.effective);
    // An unknown stored text stays as it was until the user picks a language.
    EXPECT_EQ(f.defaults->object(kLanguagePreferenceDefaultsKey), c.stored);
  }
}

TEST(AppLocalizationTest, ObserversAreToldOnlyWhenTheLanguageInForceChanges) {
  Fixture f;
  auto localization = f.make({"fr"});
  int told = 0;
  std::vector<AppLanguagePreference> seen;
  auto observation = localization->observeChanges([&] {
    ++told;
    seen.push_back(localization->effectiveLanguage());
  });

  localization->setSystemLanguages({"it", "fr"});
  EXPECT_EQ(localization->effectiveLanguage(), AppLanguagePreference::italian);
  localization->setSystemLanguages({"it-CH", "de"});  // still Italian
  EXPECT_EQ(localization->systemLanguages(), (Languages{"it-CH", "de"}));
  localization->refresh();
  EXPECT_EQ(seen, std::vector{AppLanguagePreference::italian});

  // Picking the language the system resolves to changes the choice, not the language in force.
  localization->setPreference(AppLanguagePreference::italian);
  EXPECT_EQ(localization->preference(), AppLanguagePreference::italian);
  EXPECT_EQ(f.defaults->string(kLanguagePreferenceDefaultsKey).value(), "it");
  EXPECT_EQ(told, 1);

  localization->setPreference(AppLanguagePreference::swissGerman);
  EXPECT_EQ(seen.back(), AppLanguagePreference::swissGerman);
  // While a language is chosen, the system's list plays no part.
  localization->setSystemLanguages({"es"});
  EXPECT_EQ(told, 2);

  localization->setPreference(AppLanguagePreference::system);
  EXPECT_EQ(f.defaults->string(kLanguagePreferenceDefaultsKey).value(), "system");
  EXPECT_EQ(seen.back(), AppLanguagePreference::spanish);

  observation.reset();
  localization->setPreference(AppLanguagePreference::english);
  EXPECT_EQ(told, 3);
}

TEST(AppLocalizationTest, TheSameChoiceAgainWritesNothing) {
  Fixture f;
  auto localization = f.make({"de"});
  localization->setPreference(AppLanguagePreference::system);
  EXPECT_FALSE(f.defaults->object(kLanguagePreferenceDefaultsKey).has_value());
}

TEST(AppLocalizationTest, TextsFallBackToEnglishThenToTheKey) {
  Fixture f;
  auto localization = f.make({"de-CH"});
  EXPECT_EQ(localization->string("greeting"), "Grüezi");
  // Missing in Swiss German: English, not German.
  EXPECT_EQ(localization->string("farewell"), "Goodbye");
  EXPECT_EQ(localization->string("missing.key"), "missing.key");

  // A language without a table of its own reads English.
  localization->setPreference(AppLanguagePreference::ukrainian);
  EXPECT_EQ(localization->string("greeting"), "Hello");

  // A change of language shows on the next lookup.
  localization->setPreference(AppLanguagePreference::german);
  EXPECT_EQ(localization->string("greeting"), "Hallo");
  EXPECT_EQ(localization->string("elapsed", {"elapsed", "1:05"}), "Aufnahme 1:05");
  EXPECT_EQ(localization->string("greeting", AppLanguagePreference::english), "Hello");
}

TEST(AppLocalizationTest, PlaceholdersTakeTheValueAndNothingElse) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Recording {elapsed}", "Recording 0:05"},
      {"{elapsed} / {elapsed}", "0:05 / 0:05"},
      {"No placeholder", "No placeholder"},
      // printf directives and other names stay literal text.
      {"%s %d %n {count} {elapsed", "%s %d %n {count} {elapsed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substitutePlaceholder(c.text, {"elapsed", "0:05"}), c.expected) << c.text;
  }
  // A value that looks like a placeholder is not expanded again.
  EXPECT_EQ(substitutePlaceholder("{elapsed}!", {"elapsed", "{elapsed}"}), "{elapsed}!");
}

TEST(AppLocalizationTest, SystemLanguagesComeFromTheLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    Languages expected;
  };
  const std::vector<Case> cases = {
      {{{"LANG", "de_CH.UTF-8"}}, {"de_CH"}},
      {{{"LANGUAGE", "fr_CA:en"}, {"LC_ALL", "C"}, {"LANG", "it_IT.UTF-8@euro"}}, {"fr_CA", "en", "it_IT"}},
      {{{"LC_MESSAGES", "uk_UA.UTF-8"}, {"LANG", "POSIX"}}, {"uk_UA"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(systemPreferredLanguages(lookup), c.expected);
  }
}

}  // namespace
}  // namespace lw
