#pragma once

// The application's language: the user's choice (kept in the user defaults under
// "presentation.language"), the language in force, and the texts by localization key.
//
// One instance serves the whole process; the entry point makes it and hands it to whoever shows
// text. It lives on the main thread and has no lock. Observers are told when the language in
// force changes, and only then, so that they can retitle what they show.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/UserDefaults.h"
#include "ui/AppLanguagePreference.h"
#include "ui/LocalizationTables.h"

namespace lw {

inline constexpr std::string_view kLanguagePreferenceDefaultsKey = "presentation.language";

// One value put into a text at its placeholder "{name}". Table texts are never handed to a
// printf-style formatter, so a translation cannot make the program read arguments it lacks.
struct LocalizedArgument {
  std::string_view name;
  std::string_view value;
};

// Replaces every "{name}" of `text` by the value; anything else stays as written.
std::string substitutePlaceholder(std::string_view text, const LocalizedArgument& argument);

// The desktop's preferred languages, most preferred first, from the locale environment:
// LANGUAGE (a colon-separated list), then LC_ALL, LC_MESSAGES and LANG. Codesets and modifiers
// ("de_CH.UTF-8@euro") are cut off; "C", "POSIX" and empty values are skipped.
std::vector<std::string> systemPreferredLanguages(const std::function<const char*(const char*)>& environment);

class AppLocalization {
 public:
  // Removes its observer when destroyed or reset; must not outlive the instance.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    ~Observation();
    void reset();

   private:
    friend class AppLocalization;
    Observation(AppLocalization* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    AppLocalization* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Reads the stored preference; an absent, non-string or unknown value counts as `system` and
  // stays stored as it is until the user picks a language. Tells no observer.
  AppLocalization(std::shared_ptr<UserDefaults> defaults, std::vector<std::string> systemLanguages,
                  LocalizationTables tables);
  ~AppLocalization();
  AppLocalization(const AppLocalization&) = delete;
  AppLocalization& operator=(const AppLocalization&) = delete;

  AppLanguagePreference preference() const { return preference_; }
  // Never `system`.
  AppLanguagePreference effectiveLanguage() const { return effectiveLanguage_; }
  const std::vector<std::string>& systemLanguages() const { return systemLanguages_; }

  // The user's pick: stored (as "system" too) and applied; the same value again does nothing.
  void setPreference(AppLanguagePreference preference);
  // The desktop's languages changed: stored, then applied by refresh().
  void setSystemLanguages(std::vector<std::string> languages);
  // Recomputes the language in force and tells the observers when it changed.
  void refresh();

  // The text of `key` in the language in force; English when that table lacks it, else the key.
  std::string string(std::string_view key) const;
  // The same, with the argument put in at its placeholder.
  std::string string(std::string_view key, const LocalizedArgument& argument) const;
  // The text of `key` in a given language (never `system`), falling back as string() does.
  std::string string(std::string_view key, AppLanguagePreference language) const;

  // Called after each change of the language in force, on the main thread.
  [[nodiscard]] Observation observeChanges(std::function<void()> observer);

  // The first supported language of the list (identifiers such as "de-CH", "en-US", "fr_FR");
  // English when there is none.
  static AppLanguagePreference resolveSystemLanguage(const std::vector<std::string>& languages);

 private:
  AppLanguagePreference candidate() const;
  void removeObserver(std::uint64_t id);

  std::shared_ptr<UserDefaults> defaults_;
  std::vector<std::string> systemLanguages_;
  AppLanguagePreference preference_ = AppLanguagePreference::system;
  AppLanguagePreference effectiveLanguage_ = AppLanguagePreference::english;
  LocalizationTables tables_;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> observers_;
  std::uint64_t nextObserverId_ = 1;
};

}  // namespace lw
