/*
 * Checks a variant wrapper where it is most delicate: a throwing copy must leave source and target
 * as they were, and assignment across cases must show in index, visit, getIf and comparison. Two
 * case types serve this, a plain one and one that can throw while being copied.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "state/OneOfDefinitions.h"

namespace lw {
// A named namespace: the explicit instantiation below must not have internal linkage.
namespace one_of_test {

struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};

// A case whose copy fails halfway, after its string is built.
struct Fragile {
  std::string text;
  bool failOnCopy = false;

  Fragile(std::string t, bool fail) : text(std::move(t)), failOnCopy(fail) {}
  Fragile(const Fragile& other) : text(other.text), failOnCopy(other.failOnCopy) {
    // `text` is already built here, so the throw happens with memory held, which unwinding
    // releases.
    if (failOnCopy) throw std::runtime_error("copy failed");
  }
  Fragile(Fragile&&) noexcept = default;
  // With assignment deleted, the wrapper cannot assign over a held case and has to construct a new
  // one.
  Fragile& operator=(const Fragile&) = delete;
  Fragile& operator=(Fragile&&) = delete;
  bool operator==(const Fragile&) const = default;
};

}  // namespace one_of_test

// Explicit instantiation compiles the member functions for these two cases, including those that
// no test calls.
template class OneOf<std::variant<one_of_test::Note, one_of_test::Fragile>>;

namespace {

using one_of_test::Fragile;
using one_of_test::Note;
using Value = OneOf<std::variant<Note, Fragile>>;

TEST(OneOfTest, AThrowingCopyLeavesSourceAndTargetAsTheyWere) {
  const Value source = Fragile{"a long text that does not fit in a small string", true};
  Value target = Note{"kept, and long enough to live on the heap"};

  EXPECT_THROW(Value{source}, std::runtime_error);
  EXPECT_THROW(target = source, std::runtime_error);

  EXPECT_EQ(target, Value{Note{"kept, and long enough to live on the heap"}});
  ASSERT_TRUE(source.is<Fragile>());
  EXPECT_EQ(source.getIf<Fragile>()->text, "a long text that does not fit in a small string");
}

TEST(OneOfTest, AssignmentAcrossCasesAndVisitFollowTheHeldCase) {
  Value value = Note{"first note, long enough to live on the heap"};
  Value other = Fragile{"a fragile case that copies fine", false};
  const auto caseName = [](const auto& held) -> std::string {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(held)>, Note>) return "note";
    return "fragile";
  };
  EXPECT_EQ(value.index(), 0u);
  EXPECT_EQ(value.visit(caseName), "note");

  value = other;
  EXPECT_EQ(value, other);
  EXPECT_EQ(value.index(), 1u);
  EXPECT_EQ(value.visit(caseName), "fragile");
  EXPECT_EQ(value.getIf<Note>(), nullptr);

  value = Value{Note{"second note, long enough to live on the heap"}};
  // Self-assignment must not destroy the held note before it has been read.
  value = value;
  EXPECT_EQ(value, Value{Note{"second note, long enough to live on the heap"}});
  EXPECT_NE(value, other);
}

}  // namespace
}  // namespace lw
