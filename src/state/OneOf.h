#pragma once

// A value that is exactly one of a fixed list of cases, each a struct: a std::variant whose copy,
// move, destruction and comparison are compiled once, in the .cpp of the value type, instead of
// in every file that uses it. With a hundred cases holding strings those instantiations cost
// most of a minute per file.
//
// A value type declares `using X = OneOf<std::variant<...>>;`, includes "state/OneOfDefinitions.h"
// in its own .cpp only, and instantiates it there with `template class OneOf<...>;`.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace lw {

template <class Case, class... Cases>
concept CaseOf = (std::is_same_v<std::remove_cvref_t<Case>, Cases> || ...);

template <class Variant>
class OneOf;

template <class... Cases>
class OneOf<std::variant<Cases...>> {
 public:
  using Variant = std::variant<Cases...>;

  // A case converts implicitly, as into a std::variant.
  template <CaseOf<Cases...> Case>
  OneOf(Case&& value)
      : value_(std::in_place_type<std::remove_cvref_t<Case>>, std::forward<Case>(value)) {}

  OneOf(const OneOf& other);
  OneOf(OneOf&& other) noexcept;
  OneOf& operator=(const OneOf& other);
  OneOf& operator=(OneOf&& other) noexcept;
  ~OneOf();

  // Same case and equal payload.
  bool operator==(const OneOf& other) const;

  // The position of the case in declaration order.
  std::size_t index() const { return value_.index(); }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value_);
  }
  template <class Case>
  const Case* getIf() const {
    return std::get_if<Case>(&value_);
  }
  // For std::visit; visit in one file per value type, not everywhere.
  const Variant& cases() const { return value_; }

 private:
  Variant value_;
};

}  // namespace lw
