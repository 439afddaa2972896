#pragma once

// The out-of-line members of OneOf. Included only by the .cpp files that instantiate a OneOf.

#include "state/OneOf.h"

namespace lw {

namespace one_of_detail {

// One small function per case and operation, named by the case alone.
template <class Case>
void copyCase(void* to, const void* from) {
  ::new (to) Case(held<Case>(from));
}

template <class Case>
void moveCase(void* to, void* from) noexcept {
  ::new (to) Case(std::move(*std::launder(static_cast<Case*>(from))));
}

template <class Case>
void destroyCase(void* at) noexcept {
  std::launder(static_cast<Case*>(at))->~Case();
}

template <class Case>
bool equalCase(const void* left, const void* right) {
  return held<Case>(left) == held<Case>(right);
}

template <class Case, class... Cases>
consteval std::size_t countOf() {
  return (std::size_t{std::is_same_v<Case, Cases>} + ...);
}

template <class... Cases>
struct Operations {
  static_assert((std::is_nothrow_move_constructible_v<Cases> && ...),
                "moving a case must not throw: moves and move assignment are noexcept");
  static_assert(((countOf<Cases, Cases...>() == 1) && ...), "each case appears once");

  static constexpr void (*kCopy[])(void*, const void*) = {&copyCase<Cases>...};
  static constexpr void (*kMove[])(void*, void*) noexcept = {&moveCase<Cases>...};
  static constexpr void (*kDestroy[])(void*) noexcept = {&destroyCase<Cases>...};
  static constexpr bool (*kEqual[])(const void*, const void*) = {&equalCase<Cases>...};
};

}  // namespace one_of_detail

// The index is set only after the copy stands: a throwing copy leaves no half-built value.
template <class... Cases>
OneOf<std::variant<Cases...>>::OneOf(const OneOf& other) {
  one_of_detail::Operations<Cases...>::kCopy[other.index_](storage_, other.storage_);
  index_ = other.index_;
}

// Leaves other holding its moved-from case, as a std::variant does.
template <class... Cases>
OneOf<std::variant<Cases...>>::OneOf(OneOf&& other) noexcept {
  one_of_detail::Operations<Cases...>::kMove[other.index_](storage_, other.storage_);
  index_ = other.index_;
}

// Copy, then move in: a throwing copy leaves this value as it was.
template <class... Cases>
OneOf<std::variant<Cases...>>& OneOf<std::variant<Cases...>>::operator=(const OneOf& other) {
  if (this != &other) *this = OneOf(other);
  return *this;
}

template <class... Cases>
OneOf<std::variant<Cases...>>& OneOf<std::variant<Cases...>>::operator=(OneOf&& other) noexcept {
  if (this != &other) {
    one_of_detail::Operations<Cases...>::kDestroy[index_](storage_);
    one_of_detail::Operations<Cases...>::kMove[other.index_](storage_, other.storage_);
    index_ = other.index_;
  }
  return *this;
}

template <class... Cases>
OneOf<std::variant<Cases...>>::~OneOf() {
  one_of_detail::Operations<Cases...>::kDestroy[index_](storage_);
}

template <class... Cases>
bool OneOf<std::variant<Cases...>>::operator==(const OneOf& other) const {
  return index_ == other.index_ &&
         one_of_detail::Operations<Cases...>::kEqual[index_](storage_, other.storage_);
}

}  // namespace lw
