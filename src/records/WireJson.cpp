#include "records/WireJson.h"

#include <algorithm>
#include <limits>

namespace lw::records {

std::set<std::string> presentKeys(const json::Value& object) {
  if (!object.is_object()) {
    throw json::JsonError(json::JsonError::Reason::notAnObject, "");
  }
  std::set<std::string> keys;
  for (const auto& item : object.items()) {
    keys.insert(item.key());
  }
  return keys;
}

std::int64_t asInt64(const json::Value& value, std::string_view key) {
  return json::asInteger(value, key, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
}

std::int64_t int64Member(const json::ObjectReader& reader, std::string_view key) {
  return asInt64(reader.value(key), key);
}

std::uint64_t asUint64(const json::Value& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    const auto signedValue = value.get<std::int64_t>();
    if (signedValue < 0) {
      throw json::JsonError(json::JsonError::Reason::outOfRange, std::string(key));
    }
    return static_cast<std::uint64_t>(signedValue);
  }
  if (value.is_number()) {
    throw json::JsonError(json::JsonError::Reason::notAnInteger, std::string(key));
  }
  throw json::JsonError(json::JsonError::Reason::wrongType, std::string(key));
}

std::uint64_t uint64Member(const json::ObjectReader& reader, std::string_view key) {
  return asUint64(reader.value(key), key);
}

std::optional<std::uint64_t> optionalUint64Member(const json::ObjectReader& reader,
                                                  std::string_view key) {
  if (!reader.has(key) || reader.isNull(key)) {
    return std::nullopt;
  }
  return asUint64(reader.value(key), key);
}

std::int64_t int64Member(json::ObjectMapper& mapper, std::string_view key) {
  return mapper.member(key, [&](const json::Value& value) { return asInt64(value, key); });
}

std::uint64_t uint64Member(json::ObjectMapper& mapper, std::string_view key) {
  return mapper.member(key, [&](const json::Value& value) { return asUint64(value, key); });
}

std::optional<std::uint64_t> nullableUint64Member(json::ObjectMapper& mapper,
                                                  std::string_view key) {
  return mapper.member(key, [&](const json::Value& value) -> std::optional<std::uint64_t> {
    if (value.is_null()) return std::nullopt;
    return asUint64(value, key);
  });
}

void putIfPresent(WireJson& object, const char* key, const std::optional<std::string>& value) {
  if (value) {
    object[key] = *value;
  }
}

json::Value toValue(const WireJson& json) { return json::Value(json); }

}  // namespace lw::records
