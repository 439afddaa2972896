// The shipped string tables against the keys the program uses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ui/AppLanguagePreference.h"
#include "ui/LocalizationKeys.h"
#include "ui/LocalizationTables.h"

namespace lw {
namespace {

const std::filesystem::path kResources = LW_RESOURCES_DIR;
const std::filesystem::path kSources = LW_SOURCE_DIR;

std::set<std::string, std::less<>> keySet() {
  std::set<std::string, std::less<>> keys;
  for (std::string_view key : localizationKeys()) keys.emplace(key);
  return keys;
}

TEST(StringTablesTest, EveryLanguageHasATextForEveryKeyAndNoOtherKeys) {
  const auto keys = keySet();
  ASSERT_EQ(keys.size(), localizationKeys().size()) << "a key is listed twice";
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    const std::string folder(toString(language));
    SCOPED_TRACE(folder);
    // Read directly so that a damaged table fails here instead of reading as missing.
    LocalizationTables::Table table = readLocalizationTable(kResources / folder / "Localizable.json");
    for (const std::string& key : keys) {
      auto found = table.find(key);
      if (found == table.end()) {
        ADD_FAILURE() << "missing " << key;
      } else {
        EXPECT_FALSE(found->second.empty()) << key;
      }
    }
    for (const auto& [key, text] : table) EXPECT_TRUE(keys.contains(key)) << "not used: " << key;
  }
}

TEST(StringTablesTest, TextsWithAValueCarryItsPlaceholderOnceAndNoOtherPlaceholder) {
  const std::regex anyPlaceholder(R"(\{[A-Za-z]+\})");
  std::set<std::string, std::less<>> withValues;
  for (const PlaceholderKey& entry : placeholderKeys()) withValues.emplace(entry.key);
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    const std::string folder(toString(language));
    LocalizationTables::Table table = readLocalizationTable(kResources / folder / "Localizable.json");
    for (const PlaceholderKey& entry : placeholderKeys()) {
      const std::string& text = table.at(std::string(entry.key));
      const std::string placeholder = "{" + std::string(entry.placeholder) + "}";
      auto first = text.find(placeholder);
      EXPECT_TRUE(first != std::string::npos && text.find(placeholder, first + 1) == std::string::npos)
          << folder << " " << entry.key;
    }
    for (const auto& [key, text] : table) {
      if (withValues.contains(key)) continue;
      EXPECT_FALSE(std::regex_search(text, anyPlaceholder)) << folder << " " << key;
      // Texts are never formatted with printf, but a stray directive still shows as garbage.
      EXPECT_EQ(text.find('%'), std::string::npos) << folder << " " << key;
    }
  }
}

// Every literal in the code that has the shape of a localization key is one of the listed keys,
// or one of the few other dotted names the code uses: platform symbol names of the presentation.
TEST(StringTablesTest, EveryKeyTheCodeShowsIsListed) {
  const std::set<std::string, std::less<>> notKeys = {
      "arrow.up.circle", "checkmark.circle", "exclamationmark.triangle", "externaldrive.badge.checkmark",
      "lock.shield",     "record.circle",    "stop.circle",
      // The views' symbols.
      "arrow.clockwise", "checkmark.circle.fill", "exclamationmark.circle", "slider.horizontal.3",
      "speaker.wave.2",  "square.and.arrow.up",
  };
  const auto keys = keySet();
  const std::regex literal(R"re("([a-z][A-Za-z]*(\.[A-Za-z0-9]+)+)")re");
  std::size_t seen = 0;
  for (const char* folder : {"state", "ui", "app"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSources / folder)) {
      if (entry.path().extension() != ".cpp") continue;
      if (entry.path().filename() == "LocalizationKeys.cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (auto it = std::sregex_iterator(source.begin(), source.end(), literal); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (notKeys.contains(name)) continue;
        // File names and defaults keys are not shown to anyone.
        if (name.ends_with(".json") || name.ends_with(".desktop") || name.starts_with("recordingAutomation.") ||
            name.starts_with("presentation.") || name.starts_with("onboarding.") || name.starts_with("installation.") ||
            name.starts_with("org.freedesktop.") || name.starts_with("com.lumenwarden.")) {
          continue;
        }
        ++seen;
        EXPECT_TRUE(keys.contains(name)) << name << " in " << entry.path().filename().string();
      }
    }
  }
  EXPECT_GT(seen, 0u) << "the sources were not found";
}

}  // namespace
}  // namespace lw
