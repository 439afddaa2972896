#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lw {

// The user's choice of language; `system` follows the desktop's preferred languages.
enum class AppLanguagePreference { system, english, german, swissGerman, italian, french, ukrainian, spanish };

// Every case, in the order the settings list them.
inline constexpr std::array kAllAppLanguagePreferences{
    AppLanguagePreference::system,  AppLanguagePreference::english, AppLanguagePreference::german,
    AppLanguagePreference::swissGerman, AppLanguagePreference::italian, AppLanguagePreference::french,
    AppLanguagePreference::ukrainian,   AppLanguagePreference::spanish,
};

// "system", "en", "de", "de-CH", "it", "fr", "uk", "es": also the name of each language's table folder.
std::string_view toString(AppLanguagePreference preference);
// Exactly the eight raw values, compared whole and case-sensitively; nothing for any other text.
std::optional<AppLanguagePreference> parseAppLanguagePreference(std::string_view raw);

}  // namespace lw
