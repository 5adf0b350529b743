#include "support/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tessel::support {
namespace {

using Wide = unsigned __int128;

// Random keys that agree outside `shape` (a common part fills the rest),
// with duplicates, sorted by the byte passes over the bytes they differ in,
// must come out as a comparison sort orders them: the passes skipped must
// be exactly those no key differs in.
template <class Key>
void against_std_sort(Key shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto random_key = [&] {
    Key k = rng();
    if constexpr (sizeof(Key) > 8) k = (k << 64) | rng();
    return k;
  };
  const Key common = random_key() & ~shape;
  std::vector<Key> spare;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{47},
                              std::size_t{48}, std::size_t{300}, std::size_t{5000}}) {
    std::vector<Key> keys;
    for (std::size_t i = 0; i < n; ++i) {
      // Every fourth key repeats an earlier one.
      keys.push_back(i > 0 && rng() % 4 == 0 ? keys[rng() % i] : common | (random_key() & shape));
    }
    std::vector<Key> expected = keys;
    std::sort(expected.begin(), expected.end());
    const Key varying = keys.empty() ? Key{0} : differing_bits(keys);
    EXPECT_EQ(varying & ~shape, Key{0});
    radix_sort(keys, varying, spare);
    EXPECT_TRUE(keys == expected) << "keys " << n << " seed " << seed;
  }
}

TEST(RadixSort, OrdersAsAComparisonSortDoes) {
  for (uint64_t seed = 0; seed < 4; ++seed) {
    // All bits, the low ones only, a few bytes in the middle, one bit high.
    against_std_sort<uint64_t>(~uint64_t{0}, seed);
    against_std_sort<uint64_t>(0xFFFFF, seed);
    against_std_sort<uint64_t>(0x00FF'0F00'0000'FF00, seed);
    against_std_sort<uint64_t>(uint64_t{1} << 63, seed);
    against_std_sort<Wide>(~Wide{0}, seed);
    against_std_sort<Wide>((Wide{0xFFFF'FFFF} << 64) | 0xFFFF, seed);
    against_std_sort<Wide>(Wide{0x81} << 120, seed);
  }
}

}  // namespace
}  // namespace tessel::support
