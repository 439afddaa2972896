#pragma once

// Strict JSON decoding and the one canonical writer.
//
// Every record of the system is read through parseStrict and an ObjectReader: the input size is
// capped before parsing, nesting depth is capped, duplicate keys are refused, key sets are exact
// unless a record says otherwise, and integers are type- and range-checked ("1.0" and "1e3" are
// not integers). Callers translate JsonError into their own record's error.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lw::json {

using Value = nlohmann::json;

// Largest integer a record accepts where it says "0 … 2^53 − 1".
inline constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

struct Limits {
  std::size_t maxBytes = 1024 * 1024;
  std::size_t maxDepth = 32;
};

class JsonError : public std::runtime_error {
 public:
  enum class Reason {
    oversize,        // input longer than Limits::maxBytes
    syntax,          // not JSON
    tooDeep,         // nesting deeper than Limits::maxDepth
    duplicateKey,    // one object names a key twice
    notAnObject,     // a record or member that must be an object is not
    missingKey,      // a required key is absent
    unexpectedKey,   // a key outside the record's key set
    wrongType,       // a member has another JSON type
    notAnInteger,    // a number that is not an integer literal (1.0, 1e3, 2^64)
    outOfRange,      // an integer outside its bounds
    invalidValue,    // a value its record refuses (for callers' own checks)
  };

  JsonError(Reason reason, std::string key);
  Reason reason() const { return reason_; }
  // The member the error is about ("" for the whole document). Never a value: values can be secret.
  const std::string& key() const { return key_; }

 private:
  Reason reason_;
  std::string key_;
};

// Parses text strictly. Throws JsonError (oversize, syntax, tooDeep, duplicateKey).
Value parseStrict(std::string_view text, const Limits& limits = {});

// Reads the members of one JSON object. Every accessor throws JsonError naming the key.
class ObjectReader {
 public:
  // Throws notAnObject when value is not an object.
  explicit ObjectReader(const Value& value);

  // Refuses any key outside `allowed` (unexpectedKey) and any `required` key that is absent
  // (missingKey). Unknown keys are checked first, then missing ones, each in key order.
  void requireKeys(std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional = {}) const;
  // Only the missing-key check: for records that ignore keys they do not know.
  void requirePresent(std::initializer_list<std::string_view> required) const;

  bool has(std::string_view key) const;
  // True when the key is present with the value null.
  bool isNull(std::string_view key) const;

  std::string string(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::int64_t min = 0,
                       std::int64_t max = kMaxSafeInteger) const;
  bool boolean(std::string_view key) const;
  const Value& object(std::string_view key) const;
  const Value& array(std::string_view key) const;
  const Value& value(std::string_view key) const;

  // Absent or null give nullopt; any other type is wrongType.
  std::optional<std::string> optionalString(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key, std::int64_t min = 0,
                                              std::int64_t max = kMaxSafeInteger) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;

 private:
  const Value& object_;
};

// The integer in `value`, refusing floats and values outside [min, max].
std::int64_t asInteger(const Value& value, std::string_view key, std::int64_t min = 0,
                       std::int64_t max = kMaxSafeInteger);
std::string asString(const Value& value, std::string_view key);

// The canonical text: keys sorted by their UTF-8 bytes at every depth, no white space, "/" not
// escaped, integers in plain decimal, non-ASCII text as its UTF-8 bytes, control characters as
// \b \f \n \r \t or \u00xx (lower-case hex). A floating-point value is refused (invalidValue): no
// record of the system carries one, and their text would not be canonical. Text that is not
// valid UTF-8 is refused the same way.
std::string canonical(const Value& value);

}  // namespace lw::json
