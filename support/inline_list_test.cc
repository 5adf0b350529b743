#include "support/inline_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tessel::support {
namespace {

struct Item {
  uint32_t key = 0;
  uint32_t tag = 0;  // tells apart items of equal key
  friend bool operator==(const Item&, const Item&) = default;
};

bool by_key(const Item& a, const Item& b) {
  return a.key < b.key;
}

TEST(InlineList, HoldsUpToItsCapacityInPushOrder) {
  InlineList<Item, 3> list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  for (uint32_t i = 0; i < 3; ++i) list.push_back({10 * i, i});
  EXPECT_EQ(list.size(), decltype(list)::kCapacity);
  EXPECT_FALSE(list.empty());
  const std::vector<Item> iterated(list.begin(), list.end());
  EXPECT_EQ(iterated, (std::vector<Item>{{0, 0}, {10, 1}, {20, 2}}));
  EXPECT_EQ(list[2], (Item{20, 2}));

  list[1].key = 11;  // written in place
  EXPECT_EQ(list[1], (Item{11, 1}));
  for (Item& item : list) ++item.tag;
  EXPECT_EQ(list, (InlineList<Item, 3>{{0, 1}, {11, 2}, {20, 3}}));

  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back({5, 5});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Item{5, 5}));
}

// Equality looks at the live elements only: what a cleared or shorter list
// still stores beyond its size never counts.
TEST(InlineList, EqualityComparesLiveElementsOnly) {
  InlineList<uint32_t, 4> a{1, 2, 3};
  InlineList<uint32_t, 4> b{1, 2};
  EXPECT_NE(a, b);
  b.push_back(3);
  EXPECT_EQ(a, b);
  a.clear();
  a.push_back(1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (InlineList<uint32_t, 4>{1}));
  EXPECT_EQ((InlineList<uint32_t, 4>{}), (InlineList<uint32_t, 4>{}));
  EXPECT_NE((InlineList<uint32_t, 4>{}), (InlineList<uint32_t, 4>{0}));
}

TEST(InlineList, SortStablyKeepsEqualKeysInOrder) {
  InlineList<Item, 8> list{{3, 0}, {1, 1}, {3, 2}, {0, 3}, {1, 4}};
  list.sort_stably(by_key);
  EXPECT_EQ(list, (InlineList<Item, 8>{{0, 3}, {1, 1}, {1, 4}, {3, 0}, {3, 2}}));
}

// Differential: random lists of every size with many equal keys sort exactly
// as std::stable_sort sorts them.
TEST(InlineList, SortStablyAgreesWithStableSort) {
  std::mt19937 rng(17);
  for (int round = 0; round < 2000; ++round) {
    const uint32_t size = rng() % 9;
    InlineList<Item, 8> list;
    std::vector<Item> expected;
    for (uint32_t i = 0; i < size; ++i) {
      const Item item{static_cast<uint32_t>(rng() % 4), i};
      list.push_back(item);
      expected.push_back(item);
    }
    std::stable_sort(expected.begin(), expected.end(), by_key);
    list.sort_stably(by_key);
    ASSERT_EQ(std::vector<Item>(list.begin(), list.end()), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace tessel::support
