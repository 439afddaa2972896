/*
 * Turns JSON text into a checked tree, reads typed members out of it and writes a tree back as
 * canonical text. parseStrict feeds the parser's events to a builder, which stops at the first
 * breach of the strict rules. The tree is then read through ObjectReader, which throws at the
 * faulty member, or through ObjectMapper, which gathers faults until finish() picks the one to
 * report; both rely on the same type and range checks. The two readers hold a reference to the
 * value and can hand out references into it, so the value must outlive them. canonical takes the
 * opposite path, walking the tree recursively into one string.
 */
#include "core/Json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace lw::json {
namespace {

using Reason = JsonError::Reason;

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// reason added without a text here. The last return serves values outside the enumeration.
const char* describe(Reason reason) {
  switch (reason) {
    case Reason::oversize: return "input too large";
    case Reason::syntax: return "not valid JSON";
    case Reason::tooDeep: return "nesting too deep";
    case Reason::duplicateKey: return "duplicate key";
    case Reason::notAnObject: return "not an object";
    case Reason::missingKey: return "missing key";
    case Reason::unexpectedKey: return "unexpected key";
    case Reason::wrongType: return "wrong type";
    case Reason::notAnInteger: return "not an integer";
    case Reason::outOfRange: return "integer out of range";
    case Reason::invalidValue: return "invalid value";
  }
  return "invalid JSON";
}

// With a key of 70 bytes the text shows its first 64, then "..." inside the quotes; with an empty
// key it ends after the reason, as in "JSON: nesting too deep". The limit counts bytes, not
// characters.
std::string message(Reason reason, const std::string& key) {
  std::string text = "JSON: ";
  text += describe(reason);
  if (!key.empty()) {
    // Keys come from outside; keep the message bounded.
    constexpr std::size_t kShownKeyBytes = 64;
    text += " \"";
    text.append(key, 0, kShownKeyBytes);
    if (key.size() > kShownKeyBytes) text += "...";
    text += '"';
  }
  return text;
}

// Builds the document from nlohmann's SAX events, refusing what the DOM parser would silently
// accept: a key named twice in one object (the DOM parser keeps the last) and nesting beyond the
// limit. The SAX parser itself is iterative, so deep input cannot exhaust the stack.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  StrictBuilder(Value& root, std::size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  // Holds the precise reason after the parser has stopped; sax_parse itself only says that it
  // failed.
  const std::optional<JsonError>& error() const { return error_; }

  // In each event handler true lets the parser go on and false stops it.
  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) {
    // Literals beyond the double range arrive as infinity; they are not numbers we can hold.
    if (!std::isfinite(value)) return fail(Reason::syntax, {});
    return place(value) != nullptr;
  }
  bool string(string_t& value) { return place(std::move(value)) != nullptr; }
  // JSON text has no binary values; the handler is here because the SAX interface asks for it.
  bool binary(binary_t&) { return fail(Reason::syntax, {}); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Adds the member with a null placeholder and points slot_ at it, so that the value event that
  // follows can fill it. For {"a":1,"a":2} the second "a" is not inserted and parsing stops there,
  // with the first value still in place.
  bool key(string_t& key) {
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = members.try_emplace(key, nullptr);
    if (!inserted) return fail(Reason::duplicateKey, key);
    slot_ = &it->second;
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return fail(Reason::syntax, {});
  }

 private:
  // Puts a finished value or a fresh container where the parser now stands: the root when nothing
  // is open, the end of the innermost array, or the member the last key event named. Returns the
  // stored value's address, which open needs to fill a container in place.
  template <typename T>
  Value* place(T&& value) {
    if (stack_.empty()) {
      root_ = Value(std::forward<T>(value));
      return &root_;
    }
    Value& container = *stack_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<Value::array_t&>();
      elements.emplace_back(std::forward<T>(value));
      return &elements.back();
    }
    *slot_ = Value(std::forward<T>(value));
    return slot_;
  }

  bool open(Value container) {
    // Checked before the container is placed, so maxDepth is the number of containers that may be
    // open at once: with a limit of 2, "[[1]]" passes, while the third bracket of "[[[1]]]" finds
    // two open and fails.
    if (stack_.size() >= maxDepth_) return fail(Reason::tooDeep, {});
    // Pointers on the stack stay valid: a container only grows once its children are closed.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  // The parser reports an end only for a container it has started, so the stack is not empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(Reason reason, const std::string& key) {
    // The first error wins; a later one must not replace the reason that stopped the parse.
    if (!error_) error_.emplace(reason, key);
    return false;
  }

  Value& root_;
  std::size_t maxDepth_;
  // The open containers, outermost first. They are owned by the tree under root_, not by this
  // stack.
  std::vector<Value*> stack_;
  // Target of the next member value. A nested object may overwrite it freely, because the outer
  // member has been stored by then and the next outer key sets it again.
  Value* slot_ = nullptr;
  std::optional<JsonError> error_;
};

// Copies the key, so the exception does not depend on the caller's view staying alive.
[[noreturn]] void raise(Reason reason, std::string_view key) {
  throw JsonError(reason, std::string(key));
}

const Value& member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) raise(Reason::missingKey, key);
  return *it;
}

// Appends the next code point's length when `text` at `i` starts a well-formed UTF-8 sequence
// (no overlong forms, no surrogates, nothing above U+10FFFF); 0 otherwise.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  std::size_t length;
  // Bounds of the second byte, narrowed below for four lead bytes. E0 80 80 is overlong and fails
  // because 0x80 is below 0xa0; ED A0 80 would be the surrogate U+D800 and fails because 0xa0 is
  // above 0x9f; F4 90 would start beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out, since they could only begin overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads of later bytes: it refuses a sequence cut off by the end of the
  // text. The subtraction cannot wrap, as the caller passes i below text.size().
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return length;
}

// Standard JSON string escaping with "/" and non-ASCII text written as they are; control
// characters use the short escapes where JSON has them and lower-case \u00xx otherwise.
void writeString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = utf8SequenceLength(text, i);
      // Object keys pass through here too, so a badly encoded key is refused just like a badly
      // encoded value.
      if (length == 0) raise(Reason::invalidValue, {});
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Recurses once per nesting level; for a value from parseStrict, Limits::maxDepth bounds that.
void writeValue(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<Value::number_integer_t>());
      return;
    // Non-negative literals are parsed as unsigned, so 18446744073709551615 is written in full
    // here, although a signed 64-bit integer could not hold it.
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<Value::number_unsigned_t>());
      return;
    case Value::value_t::string: writeString(value.get_ref<const std::string&>(), out); return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      // The object's map orders keys by std::string comparison, which compares the bytes as
      // unsigned char: UTF-8 byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(key, out);
        out.push_back(':');
        writeValue(element, out);
      }
      out.push_back('}');
      return;
    }
    // These leave the switch and reach the raise below, so even 1.0 is refused rather than written
    // as 1.
    case Value::value_t::number_float:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  raise(Reason::invalidValue, {});
}

}  // namespace

// The base class is initialised first, so message reads the key before it is moved into key_.
JsonError::JsonError(Reason reason, std::string key)
    : std::runtime_error(message(reason, key)), reason_(reason), key_(std::move(key)) {}

Value parseStrict(std::string_view text, const Limits& limits) {
  // Tested before any parsing work; an input of exactly maxBytes is accepted.
  if (text.size() > limits.maxBytes) raise(Reason::oversize, {});
  Value root;
  StrictBuilder builder(root, limits.maxDepth);
  // strict makes the parser demand the end of input after the document, so "{} x" fails.
  bool ok = Value::sax_parse(text, &builder, Value::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  // Looked at before ok, because the builder knows whether the cause was depth, a duplicate key or
  // syntax; a bare failure can only be reported as syntax.
  if (builder.error()) throw *builder.error();
  if (!ok) raise(Reason::syntax, {});
  return root;
}

ObjectReader::ObjectReader(const Value& value) : object_(value) {
  if (!value.is_object()) raise(Reason::notAnObject, {});
}

bool ObjectReader::has(std::string_view key) const { return object_.contains(key); }

// An absent key gives false, so has is needed to tell absence from a value that is not null.
bool ObjectReader::isNull(std::string_view key) const {
  auto it = object_.find(key);
  return it != object_.end() && it->is_null();
}

std::string ObjectReader::string(std::string_view key) const {
  return asString(member(object_, key), key);
}

std::int64_t ObjectReader::integer(std::string_view key, std::int64_t min,
                                   std::int64_t max) const {
  return asInteger(member(object_, key), key, min, max);
}

bool ObjectReader::boolean(std::string_view key) const {
  return asBoolean(member(object_, key), key);
}

// Returns a reference into the value being read, not a copy.
const Value& ObjectReader::object(std::string_view key) const {
  return asObject(member(object_, key), key);
}

const Value& ObjectReader::array(std::string_view key) const {
  return asArray(member(object_, key), key);
}

const Value& ObjectReader::value(std::string_view key) const { return member(object_, key); }

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return asString(*it, key);
}

std::optional<std::int64_t> ObjectReader::optionalInteger(std::string_view key, std::int64_t min,
                                                          std::int64_t max) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return asInteger(*it, key, min, max);
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) raise(Reason::wrongType, key);
  return it->get<bool>();
}

// Both bounds are inclusive. The order of checks decides the reason: 1.0 is notAnInteger, while
// "1" in quotes is wrongType.
std::int64_t asInteger(const Value& value, std::string_view key, std::int64_t min,
                       std::int64_t max) {
  // The parser keeps integer literals as integers and everything else ("1.0", "1e3", literals
  // beyond 64 bits) as floating point.
  if (value.is_number_float()) raise(Reason::notAnInteger, key);
  if (!value.is_number_integer()) raise(Reason::wrongType, key);
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<Value::number_unsigned_t>();
    // Has to precede the signed conversion: 9223372036854775808 (2^63) would turn negative there
    // and could pass for a small integer if min allowed it.
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      raise(Reason::outOfRange, key);
    }
  }
  auto integer = value.get<std::int64_t>();
  if (integer < min || integer > max) raise(Reason::outOfRange, key);
  return integer;
}

std::string asString(const Value& value, std::string_view key) {
  if (!value.is_string()) raise(Reason::wrongType, key);
  return value.get<std::string>();
}

bool asBoolean(const Value& value, std::string_view key) {
  if (!value.is_boolean()) raise(Reason::wrongType, key);
  return value.get<bool>();
}

const Value& asObject(const Value& value, std::string_view key) {
  if (!value.is_object()) raise(Reason::wrongType, key);
  return value;
}

const Value& asArray(const Value& value, std::string_view key) {
  if (!value.is_array()) raise(Reason::wrongType, key);
  return value;
}

ObjectMapper::ObjectMapper(const Value& value) : object_(value) {
  if (!value.is_object()) raise(Reason::notAnObject, {});
}

// Keeps a copy of each key once, however often it is read. A Member, in contrast, keeps only the
// view it was given, so that key's text must live as long as the Member.
void ObjectMapper::mark(std::string_view key) {
  if (std::find(marked_.begin(), marked_.end(), key) == marked_.end()) marked_.emplace_back(key);
}

const Value* ObjectMapper::present(std::string_view key) {
  mark(key);
  const auto found = object_.find(key);
  if (found != object_.end()) return &*found;
  // Keeps the smallest missing key, whatever the order of reads: if "b" and then "a" are absent,
  // "a" is reported.
  if (!firstMissing_ || key < *firstMissing_) firstMissing_ = std::string(key);
  return nullptr;
}

// Member faults, unlike missing keys, are ranked by read order: the first one stays.
void ObjectMapper::keep(const JsonError& error) {
  if (!firstFault_) firstFault_ = error;
}

std::string ObjectMapper::string(std::string_view key) {
  return member(key, [&](const Value& v) { return asString(v, key); });
}

std::int64_t ObjectMapper::integer(std::string_view key, std::int64_t min, std::int64_t max) {
  return member(key, [&](const Value& v) { return asInteger(v, key, min, max); });
}

bool ObjectMapper::boolean(std::string_view key) {
  return member(key, [&](const Value& v) { return asBoolean(v, key); });
}

// When the read fails, member returns a shared null value. It is swapped for an empty object here,
// so a caller can go on to build a nested ObjectMapper, whose constructor would throw at once on
// null. The lambda's explicit reference return type matters: without it the lambda would return a
// copy, and the reference handed out would dangle.
const Value& ObjectMapper::object(std::string_view key) {
  static const Value kEmptyObject = Value::object();
  const Value& found =
      member(key, [&](const Value& v) -> const Value& { return asObject(v, key); });
  return found.is_object() ? found : kEmptyObject;
}

// Swaps the null of a failed read for an empty array, so that loops over the result simply do
// nothing before finish() reports the fault.
const Value& ObjectMapper::array(std::string_view key) {
  static const Value kEmptyArray = Value::array();
  const Value& found = member(key, [&](const Value& v) -> const Value& { return asArray(v, key); });
  return found.is_array() ? found : kEmptyArray;
}

// Takes any type. An absent key yields null, which looks the same as a null member until finish()
// reports it.
const Value& ObjectMapper::value(std::string_view key) {
  return member(key, [](const Value& v) -> const Value& { return v; });
}

std::optional<std::string> ObjectMapper::optionalString(std::string_view key) {
  return optionalMember(key, [&](const Value& v) { return asString(v, key); });
}

std::optional<std::int64_t> ObjectMapper::optionalInteger(std::string_view key, std::int64_t min,
                                                          std::int64_t max) {
  return optionalMember(key, [&](const Value& v) { return asInteger(v, key, min, max); });
}

// Marks the key and records its absence now, but checks type and range only when the Member is
// read, so finish() cannot report those faults.
ObjectMapper::Member ObjectMapper::later(std::string_view key) { return {present(key), key}; }

ObjectMapper::Member ObjectMapper::laterOptional(std::string_view key) { return {find(key), key}; }

// A member that is present as null passes this check; a typed read such as string() then fails
// with wrongType, not missingKey.
const Value& ObjectMapper::Member::value() const {
  if (found_ == nullptr) raise(Reason::missingKey, key_);
  return *found_;
}

std::optional<std::string> ObjectMapper::Member::optionalString() const {
  if (!isPresent()) return std::nullopt;
  return asString(*found_, key_);
}

std::optional<bool> ObjectMapper::Member::optionalBoolean() const {
  if (!isPresent()) return std::nullopt;
  return asBoolean(*found_, key_);
}

std::optional<std::int64_t> ObjectMapper::Member::optionalInteger(std::int64_t min,
                                                                  std::int64_t max) const {
  if (!isPresent()) return std::nullopt;
  return asInteger(*found_, key_, min, max);
}

// Marks the key even when it is absent, and records no missing key.
const Value* ObjectMapper::find(std::string_view key) {
  mark(key);
  const auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

bool ObjectMapper::has(std::string_view key) const { return object_.contains(key); }

// Tests the same two conditions that make finish() throw a key-set error, but only answers yes or
// no, so that the overload taking a callback can raise the record's own error first. A change to
// the key-set rules has to be made in both.
bool ObjectMapper::keySetBreach() const {
  if (firstMissing_) return true;
  for (const auto& [key, element] : object_.items()) {
    if (std::find(marked_.begin(), marked_.end(), key) == marked_.end()) return true;
  }
  return false;
}

// With {"a":"x","z":1}, after integer("a") and string("b"), this reports "z" as unexpected,
// although "a" has the wrong type and "b" is missing. Without "z" it would report "b", and only
// then "a".
void ObjectMapper::finish() const {
  // The object's map keeps its keys in order, so the first unread key is the smallest.
  for (const auto& [key, element] : object_.items()) {
    if (std::find(marked_.begin(), marked_.end(), key) == marked_.end()) {
      raise(Reason::unexpectedKey, key);
    }
  }
  finishAllowingOtherKeys();
}

void ObjectMapper::finishAllowingOtherKeys() const {
  if (firstMissing_) raise(Reason::missingKey, *firstMissing_);
  if (firstFault_) throw *firstFault_;
}

// The text is built in a local string, so when writeValue throws the caller receives no partial
// output.
std::string canonical(const Value& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

}  // namespace lw::json

// These definitions pair with the extern template declarations in Json.h, which keep other files
// from instantiating the templates implicitly. The two lists must stay in step: an entry declared
// there but dropped here can leave unresolved symbols at link time. They stand outside lw::json
// because an explicit instantiation must appear in a namespace that encloses its template.
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
namespace nlohmann::detail {
template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json, iterator_input_adapter<const char*>>;
template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<ordered_json, iterator_input_adapter<const char*>>;
template class serializer<json>;
template class serializer<ordered_json>;
}  // namespace nlohmann::detail
