#include "core/UserDefaults.h"

#include <cmath>
#include <stdexcept>

#include "core/Utf8.h"

namespace lw {

namespace {

template <typename T>
DefaultsRead<T> typedRead(const UserDefaults& defaults, std::string_view key) {
  std::optional<DefaultsValue> value = defaults.object(key);
  if (!value) return DefaultsRead<T>::absent();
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

void UserDefaults::setBool(std::string_view key, bool value) { store(checkedKey(key), value); }

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  store(checkedKey(key), value);
}

void UserDefaults::setDouble(std::string_view key, double value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) throw std::invalid_argument("user defaults doubles are finite");
  store(checkedKey(key), value);
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  if (!isValidUtf8(value)) throw std::invalid_argument("user defaults strings are UTF-8");
  store(checkedKey(key), std::string(value));
}

void UserDefaults::remove(std::string_view key) { store(checkedKey(key), std::nullopt); }

}  // namespace lw
