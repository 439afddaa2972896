#pragma once

// One table per enumeration of a stored or sent record: each value with its exact text. The
// record's toString and parse both read the table, so every value is spelled once.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Check.h"
#include "core/Json.h"

namespace lw {

template <class E, std::size_t N>
using Spellings = std::array<std::pair<E, std::string_view>, N>;

// The value's text. Every table lists every value of its enumeration.
template <class E, std::size_t N>
std::string_view spell(const Spellings<E, N>& spellings, E value) {
  for (const auto& [candidate, text] : spellings) {
    if (candidate == value) return text;
  }
  LW_UNREACHABLE("a spelling table lists every value");
}

// Exact and case-sensitive; nothing for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> parseSpelling(const Spellings<E, N>& spellings, std::string_view text) {
  for (const auto& [value, candidate] : spellings) {
    if (candidate == text) return value;
  }
  return std::nullopt;
}

namespace json {

// A member holding one of the table's texts. An unlisted text is invalidValue, like a value of
// the wrong type; the member's own errors are the reader's.
template <class E, std::size_t N>
E asSpelled(const Value& value, std::string_view key, const Spellings<E, N>& spellings) {
  const std::optional<E> parsed = parseSpelling(spellings, asString(value, key));
  if (!parsed) throw JsonError(JsonError::Reason::invalidValue, std::string(key));
  return *parsed;
}

}  // namespace json

}  // namespace lw
