#pragma once

// The string tables of every language, read once from the resources folder: one folder per
// language, named by the language's raw value ("en", "de-CH", …), each holding "Localizable.json",
// a flat JSON object from localization key to text.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace lw {

class LocalizationTables {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  LocalizationTables() = default;
  explicit LocalizationTables(std::map<std::string, Table, std::less<>> tables) : tables_(std::move(tables)) {}

  // Reads the table of each language folder under `root`. A folder that is missing, or whose
  // table is unreadable or not an object of strings, is left out: its texts fall back to English.
  static LocalizationTables load(const std::filesystem::path& root);

  // The text of `key` in the table of `language` (a folder name), or null when either is absent.
  const std::string* find(std::string_view language, std::string_view key) const;
  const Table* table(std::string_view language) const;

 private:
  std::map<std::string, Table, std::less<>> tables_;
};

// Reads one table; throws json::JsonError or std::runtime_error when it is not a flat object of
// strings.
LocalizationTables::Table readLocalizationTable(const std::filesystem::path& file);

}  // namespace lw
