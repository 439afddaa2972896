#pragma once

// A value that is exactly one of a fixed list of cases, each a struct: a tagged union whose copy,
// move, destruction and comparison are compiled once, in the .cpp of the value type, instead of
// in every file that uses it.
//
// Not a std::variant: libstdc++ builds a variant's cases through one nested union type per case,
// each naming the rest of the list, so copying a hundred-case variant instantiated thousands of
// functions with names as long as the list, and one object file grew to hundreds of megabytes.
// Here each operation is a small template on the one case, picked from a table by the index.
//
// A value type declares `using X = OneOf<std::variant<...>>;` (the variant only names the list
// of cases), includes "state/OneOfDefinitions.h" in its own .cpp only, and instantiates it there
// with `template class OneOf<...>;`.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace lw {

template <class Case, class... Cases>
concept CaseOf = (std::is_same_v<std::remove_cvref_t<Case>, Cases> || ...);

namespace one_of_detail {

// The position of Case in Cases.
template <class Case, class... Cases>
consteval std::size_t indexOf() {
  constexpr bool matches[] = {std::is_same_v<Case, Cases>...};
  for (std::size_t i = 0; i < sizeof...(Cases); ++i) {
    if (matches[i]) return i;
  }
  return sizeof...(Cases);
}

template <class... Cases>
consteval std::size_t largestSize() {
  std::size_t size = 0;
  ((size = sizeof(Cases) > size ? sizeof(Cases) : size), ...);
  return size;
}

template <class First, class...>
struct FirstOf {
  using Type = First;
};

template <class Case>
const Case& held(const void* storage) {
  return *std::launder(static_cast<const Case*>(storage));
}

template <class Case, class F, class Result>
Result visitCase(const void* storage, F&& f) {
  static_assert(std::is_same_v<decltype(std::forward<F>(f)(std::declval<const Case&>())), Result>,
                "a visitor gives the same type for every case");
  return std::forward<F>(f)(held<Case>(storage));
}

}  // namespace one_of_detail

template <class Variant>
class OneOf;

template <class... Cases>
class OneOf<std::variant<Cases...>> {
 public:
  // A case converts implicitly, as into a std::variant. The index is set only once the case
  // stands, so a throwing copy leaves nothing to destroy.
  template <CaseOf<Cases...> Case>
  OneOf(Case&& value) {
    using Held = std::remove_cvref_t<Case>;
    ::new (static_cast<void*>(storage_)) Held(std::forward<Case>(value));
    index_ = static_cast<Index>(one_of_detail::indexOf<Held, Cases...>());
  }

  OneOf(const OneOf& other);
  OneOf(OneOf&& other) noexcept;
  OneOf& operator=(const OneOf& other);
  OneOf& operator=(OneOf&& other) noexcept;
  ~OneOf();

  // Same case and equal payload.
  bool operator==(const OneOf& other) const;

  // The position of the case in declaration order.
  std::size_t index() const { return index_; }
  template <CaseOf<Cases...> Case>
  bool is() const {
    return index_ == one_of_detail::indexOf<Case, Cases...>();
  }
  template <CaseOf<Cases...> Case>
  const Case* getIf() const {
    return is<Case>() ? &one_of_detail::held<Case>(storage_) : nullptr;
  }

  // Calls f with the held case; f gives the same type for every case. Visit in one file per
  // value type, not everywhere: each visit compiles f for every case.
  template <class F>
  decltype(auto) visit(F&& f) const {
    using Result = decltype(std::forward<F>(f)(
        std::declval<const typename one_of_detail::FirstOf<Cases...>::Type&>()));
    using Call = Result (*)(const void*, F&&);
    static constexpr Call kCalls[] = {&one_of_detail::visitCase<Cases, F, Result>...};
    return kCalls[index_](storage_, std::forward<F>(f));
  }

 private:
  using Index = std::conditional_t<(sizeof...(Cases) < 256), unsigned char, std::size_t>;

  alignas(Cases...) std::byte storage_[one_of_detail::largestSize<Cases...>()];
  Index index_;
};

}  // namespace lw
