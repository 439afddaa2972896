/*
 * Loads the text tables of the languages from disk and answers lookups in them. load passes each
 * language's file to readLocalizationTable, which throws on a bad file, and keeps only tables that
 * were read whole. Lookups afterwards touch only memory and report an absent language or key as
 * null.
 */
#include "ui/LocalizationTables.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/Json.h"
#include "ui/AppLanguagePreference.h"

namespace lw {
namespace {

constexpr std::string_view kTableFile = "Localizable.json";

}  // namespace

LocalizationTables::Table readLocalizationTable(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("localization table cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  json::Value value = json::parseStrict(text.str(), json::Limits{.maxBytes = 4 * 1024 * 1024, .maxDepth = 2});
  if (!value.is_object()) throw json::JsonError(json::JsonError::Reason::notAnObject, "");
  LocalizationTables::Table table;
  for (const auto& [key, entry] : value.items()) {
    // One entry that is not a string rejects the whole table, and the error carries its key.
    if (!entry.is_string()) throw json::JsonError(json::JsonError::Reason::wrongType, key);
    table.emplace(key, entry.get<std::string>());
  }
  return table;
}

LocalizationTables LocalizationTables::load(const std::filesystem::path& root) {
  std::map<std::string, Table, std::less<>> tables;
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    std::string folder(toString(language));
    std::error_code error;
    std::filesystem::path file = root / folder / kTableFile;
    // The error_code overload reports a failed file check as false instead of throwing, so one bad
    // path skips its language and the loop goes on.
    if (!std::filesystem::is_regular_file(file, error)) continue;
    try {
      tables.emplace(folder, readLocalizationTable(file));
    } catch (const std::exception&) {
      // A damaged table reads as missing: its texts fall back to English, then to the key.
    }
  }
  return LocalizationTables(std::move(tables));
}

// The pointer leads into tables_, so it must not outlive this object.
const LocalizationTables::Table* LocalizationTables::table(std::string_view language) const {
  auto found = tables_.find(language);
  return found == tables_.end() ? nullptr : &found->second;
}

const std::string* LocalizationTables::find(std::string_view language, std::string_view key) const {
  const Table* chosen = table(language);
  if (chosen == nullptr) return nullptr;
  auto found = chosen->find(key);
  return found == chosen->end() ? nullptr : &found->second;
}

}  // namespace lw
