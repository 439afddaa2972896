#pragma once

// The user's preferences: a typed key-value store (bool, integer, double, string).
//
// Reads tell an absent key from one that holds another type, so that each caller applies its
// own default. Writes have no failure path for callers: an implementation that persists keeps
// the value in memory when the disk refuses it and logs the failure. Several keys that belong
// together change through one DefaultsChanges: one write, which stores all of them or none.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// One key's new value, or its removal (no value).
struct DefaultsChange {
  std::string key;
  std::optional<DefaultsValue> value;
  friend bool operator==(const DefaultsChange&, const DefaultsChange&) = default;
};

// Changes of several keys, applied in order as one. The setters check what they are given as
// UserDefaults' setters do (see there) and throw std::invalid_argument.
class DefaultsChanges {
 public:
  DefaultsChanges& setBool(std::string_view key, bool value);
  DefaultsChanges& setInteger(std::string_view key, std::int64_t value);
  DefaultsChanges& setDouble(std::string_view key, double value);
  DefaultsChanges& setString(std::string_view key, std::string_view value);
  DefaultsChanges& remove(std::string_view key);

  const std::vector<DefaultsChange>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<DefaultsChange> entries_;
};

using DefaultsValues = std::map<std::string, DefaultsValue, std::less<>>;

// Applies the changes to `values`; true when the file that mirrors them must be written again:
// anything was set, or a stored key was removed.
bool applyDefaultsChanges(DefaultsValues& values, const DefaultsChanges& changes);
// The value stored under `key`, if any.
std::optional<DefaultsValue> findDefaultsValue(const DefaultsValues& values, std::string_view key);

// Implementations are thread-safe unless they say otherwise.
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
  // All of them, as one write; nothing when there are none.
  void apply(DefaultsChanges changes);

 protected:
  // Stores checked changes, not empty, in their order.
  virtual void store(DefaultsChanges changes) = 0;
};

}  // namespace lw
