/*
 * Puts typed reads and checked writes on top of the two virtual calls object() and store(). A read
 * fetches the variant once and sorts it into absent, wrong type or found. A write first becomes an
 * entry in a DefaultsChanges, whose setters throw on bad input, and then goes through apply() to
 * store(). The free functions work on a plain map of values.
 */
#include "core/UserDefaults.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/Utf8.h"

namespace lw {

namespace {

template <typename T>
DefaultsRead<T> typedRead(const UserDefaults& defaults, std::string_view key) {
  std::optional<DefaultsValue> value = defaults.object(key);
  if (!value) return DefaultsRead<T>::absent();
  // get_if matches the exact alternative and converts nothing: a stored integer 1 read as a double
  // gives wrongType, not 1.0.
  if (const T* typed = std::get_if<T>(&*value)) return DefaultsRead<T>::found(*typed);
  return DefaultsRead<T>::wrongType();
}

std::string checkedKey(std::string_view key) {
  if (key.empty() || !isValidUtf8(key)) {
    throw std::invalid_argument("user defaults keys are non-empty UTF-8");
  }
  return std::string(key);
}

}  // namespace

DefaultsRead<bool> UserDefaults::boolean(std::string_view key) const {
  return typedRead<bool>(*this, key);
}

DefaultsRead<std::int64_t> UserDefaults::integer(std::string_view key) const {
  return typedRead<std::int64_t>(*this, key);
}

DefaultsRead<double> UserDefaults::doubleValue(std::string_view key) const {
  return typedRead<double>(*this, key);
}

DefaultsRead<std::string> UserDefaults::string(std::string_view key) const {
  return typedRead<std::string>(*this, key);
}

DefaultsChanges& DefaultsChanges::setBool(std::string_view key, bool value) {
  // checkedKey throws before push_back runs, so a refused key leaves the earlier entries as they
  // were.
  entries_.push_back({checkedKey(key), value});
  return *this;
}

DefaultsChanges& DefaultsChanges::setInteger(std::string_view key, std::int64_t value) {
  entries_.push_back({checkedKey(key), value});
  return *this;
}

DefaultsChanges& DefaultsChanges::setDouble(std::string_view key, double value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) throw std::invalid_argument("user defaults doubles are finite");
  entries_.push_back({checkedKey(key), value});
  return *this;
}

DefaultsChanges& DefaultsChanges::setString(std::string_view key, std::string_view value) {
  if (!isValidUtf8(value)) throw std::invalid_argument("user defaults strings are UTF-8");
  entries_.push_back({checkedKey(key), std::string(value)});
  return *this;
}

DefaultsChanges& DefaultsChanges::remove(std::string_view key) {
  entries_.push_back({checkedKey(key), std::nullopt});
  return *this;
}

// Entries run in order, so the last one for a key wins. Setting a key counts as a change even when
// the value is equal; removing an absent key does not. A set followed by a remove of the same new
// key returns true although the map ends as it began.
bool applyDefaultsChanges(DefaultsValues& values, const DefaultsChanges& changes) {
  bool changed = false;
  for (const DefaultsChange& change : changes.entries()) {
    if (change.value) {
      values.insert_or_assign(change.key, *change.value);
      changed = true;
    } else if (values.erase(change.key) > 0) {
      changed = true;
    }
  }
  return changed;
}

std::optional<DefaultsValue> findDefaultsValue(const DefaultsValues& values, std::string_view key) {
  // The map's transparent std::less<> lets find() take the string_view without building a
  // std::string.
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void UserDefaults::setBool(std::string_view key, bool value) {
  // The key is checked while the batch is built, so a throw comes before apply() and nothing is
  // stored.
  apply(DefaultsChanges().setBool(key, value));
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  apply(DefaultsChanges().setInteger(key, value));
}

void UserDefaults::setDouble(std::string_view key, double value) {
  apply(DefaultsChanges().setDouble(key, value));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  apply(DefaultsChanges().setString(key, value));
}

void UserDefaults::remove(std::string_view key) { apply(DefaultsChanges().remove(key)); }

void UserDefaults::apply(DefaultsChanges changes) {
  // Keeps store()'s precondition that the batch is not empty.
  if (!changes.empty()) store(std::move(changes));
}

}  // namespace lw
