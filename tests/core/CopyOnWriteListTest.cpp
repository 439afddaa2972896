/*
 * Checks that copies of the list behave as separate values while sharing elements underneath. Each
 * kind of write is run on one copy and the others are compared afterwards. Further tests hold a
 * reference across a copy, and compare element addresses to see what is really shared. Reads that
 * must not disturb the sharing go through const access.
 */
#include "core/CopyOnWriteList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lw {
namespace {

using List = CopyOnWriteList<std::string>;

// Takes the list by const reference, so reading it uses the const iterators and lends nothing out
// for writing.
std::vector<std::string> contents(const List& list) { return {list.begin(), list.end()}; }

TEST(CopyOnWriteListTest, AWriteThroughOneCopyNeverShowsInAnother) {
  struct Case {
    const char* what;
    std::function<void(List&)> write;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"update", [](List& l) { l.update(1, [](std::string& s) { s = "B"; }); }, {"a", "B", "c"}},
      {"index", [](List& l) { l[0] = "A"; }, {"A", "b", "c"}},
      {"iteration", [](List& l) { for (std::string& s : l) s += "!"; }, {"a!", "b!", "c!"}},
      {"sort", [](List& l) { std::sort(l.begin(), l.end(), std::greater<>()); }, {"c", "b", "a"}},
      {"push_back", [](List& l) { l.push_back("d"); }, {"a", "b", "c", "d"}},
      {"eraseAt", [](List& l) { l.eraseAt(1); }, {"a", "c"}},
      {"eraseIf", [](List& l) { l.eraseIf([](const std::string& s) { return s != "b"; }); }, {"b"}},
      {"assign", [](List& l) { l = {"z"}; }, {"z"}},
  };
  for (const Case& c : cases) {
    // Fresh lists for each case, so one write cannot affect the next. All three start from the
    // same elements, and a write that skipped its clone would show in original or other.
    const List original = {"a", "b", "c"};
    List changed = original;
    List other = original;
    c.write(changed);
    EXPECT_EQ(contents(changed), c.expected) << c.what;
    EXPECT_EQ(contents(original), (std::vector<std::string>{"a", "b", "c"})) << c.what;
    EXPECT_EQ(other, original) << c.what;
    EXPECT_NE(changed, original) << c.what;

    // And the other way round: the copy's write leaves the source alone.
    List source = {"a", "b", "c"};
    const List copy = source;
    c.write(source);
    EXPECT_EQ(contents(copy), (std::vector<std::string>{"a", "b", "c"})) << c.what;
  }
}

TEST(CopyOnWriteListTest, ALentReferenceNeverReachesALaterCopy) {
  const std::pair<const char*, std::function<std::string&(List&)>> lenders[] = {
      {"index", [](List& l) -> std::string& { return l[1]; }},
      {"iterator", [](List& l) -> std::string& { return *(l.begin() + 1); }},
  };
  for (const auto& [what, lend] : lenders) {
    List list = {"a", "b"};
    // Taken before the copies are made. A list that shared this element with them would let the
    // later write through the reference reach them.
    std::string& second = lend(list);
    const List copy = list;
    // Assignment to an existing list is tried beside copy construction, since both must respect
    // the lent reference.
    List assigned;
    assigned = list;
    second = "changed";
    EXPECT_EQ(contents(list), (std::vector<std::string>{"a", "changed"})) << what;
    EXPECT_EQ(contents(copy), (std::vector<std::string>{"a", "b"})) << what;
    EXPECT_EQ(contents(assigned), (std::vector<std::string>{"a", "b"})) << what;

    // A move carries the lent state along with the elements the reference points into.
    List moved = std::move(list);
    // Copied while the reference is still live, so it keeps "changed" when the next write turns
    // the moved list's element into "again".
    const List copyOfMoved = moved;
    second = "again";
    EXPECT_EQ(std::as_const(moved)[1], "again") << what;
    EXPECT_EQ(copyOfMoved[1], "changed") << what;
  }
}

TEST(CopyOnWriteListTest, AWriteClonesOnlyTheElementItChanges) {
  const List original = {"a", "b", "c"};
  List changed = original;
  changed.update(1, [](std::string& s) { s = "B"; });
  // Equal addresses mean a shared element. as_const matters here: the mutable index returns a
  // writable reference, so it would have to unshare the element first and spoil the comparison.
  EXPECT_EQ(&std::as_const(changed)[0], &original[0]);
  EXPECT_NE(&std::as_const(changed)[1], &original[1]);
  EXPECT_EQ(&std::as_const(changed)[2], &original[2]);

  // The update lent nothing: a copy of the changed list shares all of it.
  const List copy = changed;
  // Had update left the list marked as lent, this copy would have needed an element of its own and
  // the addresses would differ.
  EXPECT_EQ(&copy[1], &std::as_const(changed)[1]);
}

TEST(CopyOnWriteListTest, EqualityComparesContentsInOrder) {
  EXPECT_EQ(List{}, List({}));
  EXPECT_EQ(List({"a", "b"}), List({"a", "b"}));
  EXPECT_NE(List({"a", "b"}), List({"b", "a"}));
  EXPECT_NE(List({"a"}), List({"a", "b"}));
  // A list emptied by erasing must equal one that never held anything, whatever storage it keeps.
  List emptied = {"a"};
  emptied.eraseAt(0);
  EXPECT_EQ(emptied, List{});
  EXPECT_TRUE(emptied.empty());
}

}  // namespace
}  // namespace lw
