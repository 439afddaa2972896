#pragma once

// The out-of-line members of OneOf. Included only by the .cpp files that instantiate a OneOf.

#include <memory>

#include "state/OneOf.h"

namespace lw {

template <class... Cases>
OneOf<std::variant<Cases...>>::OneOf(const OneOf& other) : value_(other.value_) {}

template <class... Cases>
OneOf<std::variant<Cases...>>::OneOf(OneOf&& other) noexcept : value_(std::move(other.value_)) {}

// The assignments reuse the constructors: std::variant's own assignments would compile the
// per-case code a second and a third time.
template <class... Cases>
OneOf<std::variant<Cases...>>& OneOf<std::variant<Cases...>>::operator=(const OneOf& other) {
  if (this != &other) *this = OneOf(other);
  return *this;
}

template <class... Cases>
OneOf<std::variant<Cases...>>& OneOf<std::variant<Cases...>>::operator=(OneOf&& other) noexcept {
  if (this != &other) {
    std::destroy_at(&value_);
    std::construct_at(&value_, std::move(other.value_));
  }
  return *this;
}

template <class... Cases>
OneOf<std::variant<Cases...>>::~OneOf() = default;

template <class... Cases>
bool OneOf<std::variant<Cases...>>::operator==(const OneOf& other) const {
  return value_ == other.value_;
}

}  // namespace lw
