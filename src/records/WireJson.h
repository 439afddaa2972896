#pragma once

// JSON helpers of the recording records, on top of core/Json.h.
//
// Records are read from core's strict json::Value and written as WireJson, an insertion-ordered
// object, so that every body and stored file keeps the member order its record declares.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace lw::records {

using WireJson = nlohmann::ordered_json;

// The keys present in a JSON object, null-valued ones included. Throws json::JsonError
// (notAnObject) when the value is not an object.
std::set<std::string> presentKeys(const json::Value& object);

// A member's value as any signed 64-bit integer, or as an unsigned one (floats and negatives
// refused), for ObjectMapper::member.
std::int64_t asInt64(const json::Value& value, std::string_view key);
std::uint64_t asUint64(const json::Value& value, std::string_view key);

// Any signed 64-bit integer; the record's own check then bounds it.
std::int64_t int64Member(const json::ObjectReader& reader, std::string_view key);
// An unsigned 64-bit integer (nanosecond offsets); floats and negatives refused.
std::uint64_t uint64Member(const json::ObjectReader& reader, std::string_view key);
std::optional<std::uint64_t> optionalUint64Member(const json::ObjectReader& reader,
                                                  std::string_view key);

// The same members read through a mapper, which keeps their faults until it finishes. A nullable
// member must be present and may be null.
std::int64_t int64Member(json::ObjectMapper& mapper, std::string_view key);
std::uint64_t uint64Member(json::ObjectMapper& mapper, std::string_view key);
std::optional<std::uint64_t> nullableUint64Member(json::ObjectMapper& mapper,
                                                  std::string_view key);

// Writes the member only when the value is present: absent values are left out, never null.
void putIfPresent(WireJson& object, const char* key, const std::optional<std::string>& value);

// The same document in core's value type, for the canonical writer and the decoders.
json::Value toValue(const WireJson& json);

}  // namespace lw::records
