#pragma once

// Strict JSON decoding and the one canonical writer.
//
// Every record of the system is read through parseStrict and an ObjectMapper (or, for the few that
// ignore keys they do not know and name none, an ObjectReader): the input size is capped before
// parsing, nesting depth is capped, duplicate keys are refused, key sets are exact unless a record
// says otherwise, and integers are type- and range-checked ("1.0" and "1e3" are not integers).
// Callers translate JsonError into their own record's error.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// Reads the members of one JSON object, for records that ignore keys they do not know. Every
// accessor throws JsonError naming the key.
class ObjectReader {
 public:
  // Throws notAnObject when value is not an object.
  explicit ObjectReader(const Value& value);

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

// Reads one record's members and marks each key a read names, so that a record spells each key
// once: in its read. Faults are kept, not thrown, until finish(), which reports them in the order
// the strict rules give: a key no read named (unexpectedKey, the first in key order), then a
// required key that is absent (missingKey, the first in key order), then the first member read
// with another type or out of range. Duplicate keys never get here: parseStrict refuses them.
// A failed read returns an empty value; use what was read only after finish(). Keys are kept as
// views: pass literals.
std::string asString(const Value& value, std::string_view key);
std::int64_t asInteger(const Value& value, std::string_view key, std::int64_t min,
                       std::int64_t max);
bool asBoolean(const Value& value, std::string_view key);
const Value& asObject(const Value& value, std::string_view key);
const Value& asArray(const Value& value, std::string_view key);

class ObjectMapper {
 public:
  // Throws notAnObject at once when value is not an object.
  explicit ObjectMapper(const Value& value);

  // Required members: the key must be present (missingKey otherwise).
  std::string string(std::string_view key);
  std::int64_t integer(std::string_view key, std::int64_t min = 0,
                       std::int64_t max = kMaxSafeInteger);
  bool boolean(std::string_view key);
  const Value& object(std::string_view key);
  const Value& array(std::string_view key);
  const Value& value(std::string_view key);
  // Any member through the caller's reader (asString, asInteger, …); its JsonError is kept.
  template <class Read>
  auto member(std::string_view key, Read&& read) -> decltype(read(std::declval<const Value&>()));

  // A member to read after finish(), for records that check key sets before any member or
  // decode members in an order of their own: its reads throw at once, naming the key (missingKey
  // when a required read finds it absent).
  class Member {
   public:
    Member(const Value* found, std::string_view key) : found_(found), key_(key) {}
    std::string_view key() const { return key_; }
    // Present with a value other than null.
    bool isPresent() const { return found_ != nullptr && !found_->is_null(); }
    // Present at all, null included.
    bool isGiven() const { return found_ != nullptr; }
    const Value& value() const;
    std::string string() const { return asString(value(), key_); }
    std::int64_t integer(std::int64_t min = 0, std::int64_t max = kMaxSafeInteger) const {
      return asInteger(value(), key_, min, max);
    }
    bool boolean() const { return asBoolean(value(), key_); }
    const Value& object() const { return asObject(value(), key_); }
    const Value& array() const { return asArray(value(), key_); }
    // Absent or null give nullopt.
    std::optional<std::string> optionalString() const;
    std::optional<bool> optionalBoolean() const;
    std::optional<std::int64_t> optionalInteger(std::int64_t min = 0,
                                                std::int64_t max = kMaxSafeInteger) const;

   private:
    const Value* found_;
    std::string_view key_;
  };
  // A required member: finish() reports it when absent.
  Member later(std::string_view key);
  // An optional member: only allowed.
  Member laterOptional(std::string_view key);

  // Optional members: absent or null give nullopt.
  std::optional<std::string> optionalString(std::string_view key);
  std::optional<std::int64_t> optionalInteger(std::string_view key, std::int64_t min = 0,
                                              std::int64_t max = kMaxSafeInteger);
  template <class Read>
  auto optionalMember(std::string_view key, Read&& read)
      -> std::optional<decltype(read(std::declval<const Value&>()))>;
  // The member when present (null included), else nullptr; the key is allowed either way.
  const Value* find(std::string_view key);

  bool has(std::string_view key) const;

  // Throws the first fault, as described above.
  void finish() const;
  // The same, but a key-set fault (unexpected or missing key) calls keySetFault, which throws
  // the record's own error.
  template <class Fault>
  void finish(Fault&& keySetFault) const {
    if (keySetBreach()) keySetFault();
    finish();
  }
  // Only the missing-key and member faults: for records that ignore keys they do not know.
  void finishAllowingOtherKeys() const;

 private:
  void mark(std::string_view key);
  const Value* present(std::string_view key);  // marks; records missingKey when absent
  void keep(const JsonError& error);
  bool keySetBreach() const;

  const Value& object_;
  std::vector<std::string> marked_;
  std::optional<std::string> firstMissing_;
  std::optional<JsonError> firstFault_;
};

// The integer in `value`, refusing floats and values outside [min, max].
std::int64_t asInteger(const Value& value, std::string_view key, std::int64_t min = 0,
                       std::int64_t max = kMaxSafeInteger);
std::string asString(const Value& value, std::string_view key);
bool asBoolean(const Value& value, std::string_view key);
const Value& asObject(const Value& value, std::string_view key);
const Value& asArray(const Value& value, std::string_view key);

template <class Read>
auto ObjectMapper::member(std::string_view key, Read&& read)
    -> decltype(read(std::declval<const Value&>())) {
  using Result = decltype(read(std::declval<const Value&>()));
  if (const Value* found = present(key)) {
    try {
      return read(*found);
    } catch (const JsonError& error) {
      keep(error);
    }
  }
  if constexpr (std::is_reference_v<Result>) {
    static const std::remove_cvref_t<Result> kEmpty{};
    return kEmpty;
  } else {
    return Result{};
  }
}

template <class Read>
auto ObjectMapper::optionalMember(std::string_view key, Read&& read)
    -> std::optional<decltype(read(std::declval<const Value&>()))> {
  mark(key);
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return std::nullopt;
  try {
    return read(*found);
  } catch (const JsonError& error) {
    keep(error);
    return std::nullopt;
  }
}

// The canonical text: keys sorted by their UTF-8 bytes at every depth, no white space, "/" not
// escaped, integers in plain decimal, non-ASCII text as its UTF-8 bytes, control characters as
// \b \f \n \r \t or \u00xx (lower-case hex). A floating-point value is refused (invalidValue): no
// record of the system carries one, and their text would not be canonical. Text that is not
// valid UTF-8 is refused the same way.
std::string canonical(const Value& value);

}  // namespace lw::json

// nlohmann/json's templates are generated once, in Json.cpp, instead of in every file that reads
// or writes JSON: unoptimized, they made up most of the code of each such object file.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
namespace nlohmann::detail {
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<ordered_json, iterator_input_adapter<const char*>>;
extern template class serializer<json>;
extern template class serializer<ordered_json>;
}  // namespace nlohmann::detail
