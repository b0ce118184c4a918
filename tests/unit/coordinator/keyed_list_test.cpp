// The live tables' list with a lookup by id: order as appended, upserts in
// place, and lookups that stay right after removals renumber the records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/keyed_list.h"

namespace jov::coordinator {
namespace {

// The record under test, keyed by `id`; the defaulted equality compares both `id` and `value`.
struct Item {
  std::string id;
  int value = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// Joins the ids in iteration order; with one-letter ids the list's order reads as one string, e.g.
// "abc".
std::string keyed_ids(const KeyedList<Item>& list) {
  std::string out;
  for (const Item& item : list) out += item.id;
  return out;
}

TEST(KeyedList, UpsertKeepsOrderAndReplacesInPlace) {
  KeyedList<Item> list;
  // Assigning a vector with "a" twice must keep "a" at its first place but with the value of its
  // last record, 3.
  list = std::vector<Item>{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(keyed_ids(list), "ab") << "a repeated id counts once, at its first place";
  EXPECT_EQ(list.find("a")->value, 3) << "the last record of an id counts";
  list.upsert({"c", 4});
  list.upsert({"b", 5});
  EXPECT_EQ(keyed_ids(list), "abc");
  EXPECT_EQ(list.find("b")->value, 5);
  EXPECT_EQ(list.find("z"), nullptr);
  // A KeyedList binds to a const vector reference, so it can be read wherever a plain vector is
  // expected.
  const std::vector<Item>& plain = list;
  EXPECT_EQ(plain.size(), 3u);
}

TEST(KeyedList, LookupsFollowTheRecordsAfterRemovals) {
  struct Case {
    std::string removed;  // ids removed in one pass
    std::string left;
  };
  // Each case gives the letters removed and the order left: "x" matches nothing, so all five stay;
  // "abcde" empties the list.
  const Case cases[] = {{"a", "bcde"}, {"e", "abcd"}, {"bd", "ace"}, {"abcde", ""}, {"x", "abcde"}};
  for (const Case& c : cases) {
    KeyedList<Item> list;
    // Each value is its id's character code, so `found->value == id` proves a lookup lands on its
    // own record after the later records shift down.
    for (char id : std::string("abcde")) list.upsert({std::string(1, id), id});
    const std::size_t removed =
        list.erase_if([&](const Item& item) { return c.removed.find(item.id) != std::string::npos; });
    EXPECT_EQ(keyed_ids(list), c.left) << c.removed;
    // erase_if returns how many records it removed; for "bd", "ace" is left, so 5 - 3 = 2.
    EXPECT_EQ(removed, 5 - c.left.size()) << c.removed;
    for (char id : std::string("abcde")) {
      const Item* found = list.find(std::string(1, id));
      if (c.left.find(id) == std::string::npos) {
        EXPECT_EQ(found, nullptr) << c.removed << " " << id;
      } else {
        ASSERT_NE(found, nullptr) << c.removed << " " << id;
        EXPECT_EQ(found->value, id) << c.removed << " " << id;
      }
    }
    // An upsert after the removals must go at the end and be found, even when the list was
    // emptied.
    list.upsert({"f", 'f'});
    EXPECT_EQ(keyed_ids(list), c.left + "f");
    EXPECT_EQ(list.find("f")->value, 'f');
  }
}

}  // namespace
}  // namespace jov::coordinator
