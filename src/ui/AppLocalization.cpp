/*
 * Works out which language is in force and looks up texts in it. Locale names from the environment
 * are cut into language and region and matched against the supported languages; a stored choice
 * other than system takes precedence over that match. Every later change runs through refresh(),
 * which tells observers only if the resulting language differs. Lookups fall back from the
 * language in force to English and then to the key itself.
 */
#include "ui/AppLocalization.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace lw {
namespace {

bool isAlpha(std::string_view text) {
  // The unsigned char parameter matters: passing a negative char to std::isalpha is undefined.
  // Empty text counts as not alphabetic.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> subtags(std::string_view identifier) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With <= an empty last part is kept: "de-" gives "de" and "", and an empty identifier gives one
  // empty part. The parts are views into the caller's text.
  while (start <= identifier.size()) {
    std::size_t end = identifier.find('-', start);
    if (end == std::string_view::npos) end = identifier.size();
    parts.push_back(identifier.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The language and region of a locale identifier, as a locale built from it would report them:
// a language of two or three letters first, then an optional four-letter script, then a region
// of two letters or three digits.
struct LocaleParts {
  // Lowercase, or empty if the identifier was not understood. The region keeps its original case,
  // so compare it through uppered().
  std::string language;
  std::string region;
};

// Taken by value because the separators are rewritten in place and the parts point into this copy.
// "de_Latn_CH" becomes "de-Latn-CH"; the script is stepped over, leaving language "de" and region
// "CH".
LocaleParts localeParts(std::string identifier) {
  std::replace(identifier.begin(), identifier.end(), '_', '-');
  std::vector<std::string_view> parts = subtags(identifier);
  LocaleParts result;
  if (parts.empty() || !isAlpha(parts[0]) || parts[0].size() < 2 || parts[0].size() > 3) return result;
  result.language = lowered(parts[0]);
  std::size_t next = 1;
  if (next < parts.size() && parts[next].size() == 4 && isAlpha(parts[next])) ++next;
  if (next < parts.size() && ((parts[next].size() == 2 && isAlpha(parts[next])) ||
                              (parts[next].size() == 3 && isDigits(parts[next])))) {
    result.region = std::string(parts[next]);
  }
  return result;
}

}  // namespace

std::string substitutePlaceholder(std::string_view text, const LocalizedArgument& argument) {
  std::string placeholder = "{" + std::string(argument.name) + "}";
  std::string out;
  out.reserve(text.size() + argument.value.size());
  std::size_t position = 0;
  while (true) {
    std::size_t found = text.find(placeholder, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out.append(argument.value);
    // Continues behind the placeholder in the original text, so a value that itself contains
    // "{name}" is not expanded again.
    position = found + placeholder.size();
  }
  out.append(text.substr(position));
  return out;
}

std::vector<std::string> systemPreferredLanguages(const std::function<const char*(const char*)>& environment) {
  std::vector<std::string> languages;
  auto add = [&](std::string_view entry) {
    // find() gives npos, the largest value, for a missing character, so the minimum is the first
    // cut that exists: "it_IT@euro" is cut at 5 to "it_IT", and "fr" stays whole.
    entry = entry.substr(0, std::min(entry.find('.'), entry.find('@')));
    if (entry.empty() || entry == "C" || entry == "POSIX") return;
    languages.emplace_back(entry);
  };
  if (const char* list = environment("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // All the variables that are set contribute, even after LANGUAGE gave entries. Repeats do no
  // harm to the choice, since the first supported entry decides.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = environment(name); value != nullptr) add(value);
  }
  return languages;
}

AppLanguagePreference AppLocalization::resolveSystemLanguage(const std::vector<std::string>& languages) {
  // Order decides: "pt-BR" then "fr" gives French. For German the region counts too, so "de_ch" is
  // Swiss German while "de-AT" and plain "de" are German.
  for (const std::string& identifier : languages) {
    LocaleParts parts = localeParts(identifier);
    if (parts.language.empty()) continue;
    if (parts.language == "de") {
      return uppered(parts.region) == "CH" ? AppLanguagePreference::swissGerman : AppLanguagePreference::german;
    }
    if (parts.language == "en") return AppLanguagePreference::english;
    if (parts.language == "it") return AppLanguagePreference::italian;
    if (parts.language == "fr") return AppLanguagePreference::french;
    if (parts.language == "uk") return AppLanguagePreference::ukrainian;
    if (parts.language == "es") return AppLanguagePreference::spanish;
  }
  return AppLanguagePreference::english;
}

AppLocalization::AppLocalization(std::shared_ptr<UserDefaults> defaults, std::vector<std::string> systemLanguages,
                                 LocalizationTables tables)
    : defaults_(std::move(defaults)), systemLanguages_(std::move(systemLanguages)), tables_(std::move(tables)) {
  if (auto stored = defaults_->string(kLanguagePreferenceDefaultsKey).value()) {
    preference_ = parseAppLanguagePreference(*stored).value_or(AppLanguagePreference::system);
  }
  // Has to follow the reading of the preference, which candidate() uses.
  effectiveLanguage_ = candidate();
}

AppLocalization::~AppLocalization() = default;

AppLanguagePreference AppLocalization::candidate() const {
  return preference_ != AppLanguagePreference::system ? preference_ : resolveSystemLanguage(systemLanguages_);
}

void AppLocalization::setPreference(AppLanguagePreference preference) {
  if (preference == preference_) return;
  preference_ = preference;
  // Stored before refresh(), so observers run after the choice has been handed to the defaults.
  // Switching from system to the language it already resolved to is stored but tells nobody.
  defaults_->setString(kLanguagePreferenceDefaultsKey, toString(preference));
  refresh();
}

void AppLocalization::setSystemLanguages(std::vector<std::string> languages) {
  systemLanguages_ = std::move(languages);
  refresh();
}

void AppLocalization::refresh() {
  AppLanguagePreference next = candidate();
  if (next == effectiveLanguage_) return;
  // Set before anyone is told, so string() called from an observer already returns the new
  // language.
  effectiveLanguage_ = next;
  // A copy: an observer may add or remove observers while it is told.
  std::vector<std::shared_ptr<const std::function<void()>>> toTell;
  toTell.reserve(observers_.size());
  // Copying the shared pointers keeps a callable alive even if it removes itself while running. An
  // observer added meanwhile is first told at the next change.
  for (const auto& [id, observer] : observers_) toTell.push_back(observer);
  for (const auto& observer : toTell) (*observer)();
}

std::string AppLocalization::string(std::string_view key) const { return string(key, effectiveLanguage_); }

std::string AppLocalization::string(std::string_view key, const LocalizedArgument& argument) const {
  return substitutePlaceholder(string(key), argument);
}

std::string AppLocalization::string(std::string_view key, AppLanguagePreference language) const {
  if (const std::string* text = tables_.find(toString(language), key)) return *text;
  if (const std::string* text = tables_.find(toString(AppLanguagePreference::english), key)) return *text;
  return std::string(key);
}

AppLocalization::Observation AppLocalization::observeChanges(std::function<void()> observer) {
  // Ids start at 1 and are not reused, so a handle cannot remove someone else's observer.
  std::uint64_t id = nextObserverId_++;
  observers_.emplace(id, std::make_shared<const std::function<void()>>(std::move(observer)));
  return Observation(this, id);
}

void AppLocalization::removeObserver(std::uint64_t id) { observers_.erase(id); }

AppLocalization::Observation::Observation(Observation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

AppLocalization::Observation& AppLocalization::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Gives up the observer held so far before taking over the other's. Without the
    // self-assignment check this would remove the very observer being kept.
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AppLocalization::Observation::~Observation() { reset(); }

void AppLocalization::Observation::reset() {
  // Clearing the owner afterwards makes a second reset, or the destructor after a reset or a move,
  // do nothing.
  if (owner_ != nullptr) owner_->removeObserver(id_);
  owner_ = nullptr;
  id_ = 0;
}

}  // namespace lw
