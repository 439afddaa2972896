/*
 * Converts a language choice to its text form and back. The switch is the single source of the
 * spellings: parsing compares against its output, so the two directions cannot drift apart.
 */
#include "ui/AppLanguagePreference.h"

#include "core/Check.h"

namespace lw {

std::string_view toString(AppLanguagePreference preference) {
  switch (preference) {
    case AppLanguagePreference::system:
      return "system";
    case AppLanguagePreference::english:
      return "en";
    case AppLanguagePreference::german:
      return "de";
    case AppLanguagePreference::swissGerman:
      return "de-CH";
    case AppLanguagePreference::italian:
      return "it";
    case AppLanguagePreference::french:
      return "fr";
    case AppLanguagePreference::ukrainian:
      return "uk";
    case AppLanguagePreference::spanish:
      return "es";
  }
  LW_UNREACHABLE("every language is listed above");
}

std::optional<AppLanguagePreference> parseAppLanguagePreference(std::string_view raw) {
  // A language missing from this array could be written but never read back.
  for (AppLanguagePreference preference : kAllAppLanguagePreferences) {
    if (toString(preference) == raw) return preference;
  }
  return std::nullopt;
}

}  // namespace lw
