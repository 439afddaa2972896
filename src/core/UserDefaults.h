#pragma once

// The user's preferences: a typed key-value store (bool, integer, double, string).
//
// Reads tell an absent key from one that holds another type, so that each caller applies its
// own default. Writes have no failure path for callers: an implementation that persists keeps
// the value in memory when the disk refuses it and logs the failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lw {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

// The result of a typed read: absent, present with another type, or the value.
template <typename T>
class DefaultsRead {
 public:
  enum class Status { absent, wrongType, found };

  static DefaultsRead absent() { return DefaultsRead(Status::absent, std::nullopt); }
  static DefaultsRead wrongType() { return DefaultsRead(Status::wrongType, std::nullopt); }
  static DefaultsRead found(T value) { return DefaultsRead(Status::found, std::move(value)); }

  Status status() const { return status_; }
  bool isAbsent() const { return status_ == Status::absent; }
  bool isWrongType() const { return status_ == Status::wrongType; }
  // Set exactly when status() is found.
  const std::optional<T>& value() const { return value_; }
  T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

  friend bool operator==(const DefaultsRead&, const DefaultsRead&) = default;

 private:
  DefaultsRead(Status status, std::optional<T> value) : status_(status), value_(std::move(value)) {}

  Status status_;
  std::optional<T> value_;
};

// Implementations are thread-safe.
//
// Keys and string values are UTF-8 and keys are not empty; doubles are finite. Anything else is
// a programming error and throws std::invalid_argument, so that every implementation can store
// what it accepts. Types are strict: an integer does not read as a double, nor the reverse.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The stored value of any type, or nullopt when the key is absent.
  virtual std::optional<DefaultsValue> object(std::string_view key) const = 0;
  // True when no key is stored at all.
  virtual bool isEmpty() const = 0;

  DefaultsRead<bool> boolean(std::string_view key) const;
  DefaultsRead<std::int64_t> integer(std::string_view key) const;
  DefaultsRead<double> doubleValue(std::string_view key) const;
  DefaultsRead<std::string> string(std::string_view key) const;

  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setDouble(std::string_view key, double value);
  void setString(std::string_view key, std::string_view value);
  void remove(std::string_view key);

 protected:
  // Stores a checked value, or removes the key when value is nullopt.
  virtual void store(std::string key, std::optional<DefaultsValue> value) = 0;
};

}  // namespace lw
