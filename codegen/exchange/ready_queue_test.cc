#include "codegen/exchange/ready_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tessel::codegen::exchange {
namespace {

using Wide = unsigned __int128;

template <class Key>
Key make_key(uint32_t start, uint64_t middle, uint32_t rank) {
  if constexpr (sizeof(Key) == 8) {
    return (uint64_t{start} << 32) | rank;
  } else {
    return (Wide{start} << 96) | (Wide{middle} << 32) | rank;
  }
}

template <class Key>
uint32_t start_of(Key k) {
  return static_cast<uint32_t>(k >> (8 * sizeof(Key) - 32));
}

// The queue against an ordered set under the greedy's operations, with starts
// that stay at the top, move a little or far on (past the window), fall back
// (within and below the window) and sit near the top of the 32-bit range. The
// top must be the set's least key after every step. Starts on a grain that
// divides the window's 4,095 steps from its first start to its last share
// starts often, at both ends of every window.
template <class Key>
void run_against_a_set(uint32_t seed, uint32_t grain) {
  constexpr uint32_t kRanks = 600;
  std::mt19937_64 rng(seed);
  ReadyQueue<Key> queue(kRanks);
  std::set<Key> reference;
  std::vector<uint32_t> free_ranks;
  for (uint32_t r = 0; r < kRanks; ++r) free_ranks.push_back(r);

  const auto next_start = [&](uint32_t from) -> uint32_t {
    switch (rng() % 8) {
      case 0:
        return from;
      case 1:
      case 2:
        return from + static_cast<uint32_t>(rng() % 40);
      case 3:
        return from + static_cast<uint32_t>(rng() % 5000);
      case 4:
        return from + static_cast<uint32_t>(rng() % 100000);
      case 5:
        return from - static_cast<uint32_t>(std::min<uint64_t>(from, rng() % 50));
      case 6:
        return from - static_cast<uint32_t>(std::min<uint64_t>(from, rng() % 20000));
      default:
        return rng() % 16 == 0 ? 0xFFFFFFFFu - static_cast<uint32_t>(rng() % 3000)
                               : static_cast<uint32_t>(rng() % 30000);
    }
  };
  const auto key_at = [&](uint32_t start, uint32_t rank) {
    return make_key<Key>(start - start % grain, rng() % 4, rank);
  };

  for (int step = 0; step < 6000; ++step) {
    const uint32_t from = reference.empty() ? 0 : start_of(*reference.begin());
    const uint64_t op = rng() % 16;
    if (reference.empty() || (op < 5 && !free_ranks.empty())) {
      if (free_ranks.empty()) break;
      const std::size_t i = rng() % free_ranks.size();
      const uint32_t rank = free_ranks[i];
      free_ranks.erase(free_ranks.begin() + static_cast<std::ptrdiff_t>(i));
      const Key k = key_at(next_start(from), rank);
      queue.push(k);
      reference.insert(k);
    } else if (op < 12) {
      const Key top = *reference.begin();
      reference.erase(reference.begin());
      const Key k = key_at(next_start(from), static_cast<uint32_t>(top));
      reference.insert(k);
      queue.replace_top(k, [](Key) {});
    } else if (op < 15) {
      free_ranks.push_back(static_cast<uint32_t>(*reference.begin()));
      reference.erase(reference.begin());
      queue.pop();
    } else {
      std::vector<Key> moved;
      std::vector<Key> refreshed(kRanks);
      for (const Key k : reference) {
        refreshed[static_cast<uint32_t>(k)] = key_at(next_start(start_of(k)), uint32_t(k));
        moved.push_back(refreshed[static_cast<uint32_t>(k)]);
      }
      reference = std::set<Key>(moved.begin(), moved.end());
      queue.refresh_all([&](Key k) { return refreshed[static_cast<uint32_t>(k)]; });
    }
    ASSERT_EQ(queue.size(), reference.size()) << "seed " << seed << " step " << step;
    ASSERT_EQ(queue.empty(), reference.empty());
    if (!reference.empty()) {
      ASSERT_TRUE(queue.top() == *reference.begin()) << "seed " << seed << " step " << step;
    }
  }
}

TEST(ReadyQueue, TopIsAlwaysTheLeastKeyHeld) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    for (const uint32_t grain : {1u, 273u}) {
      run_against_a_set<uint64_t>(seed, grain);
      run_against_a_set<Wide>(seed, grain);
    }
  }
}

// The four-ary heap the queue is built from, on its own: pushes, pops and
// rewritten tops in random order always leave the least key on top.
TEST(ReadyQueue, HeapKeepsTheLeastKeyOnTop) {
  std::mt19937_64 rng(5);
  KeyHeap<uint64_t> heap;
  std::multiset<uint64_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t op = rng() % 3;
    if (reference.empty() || op == 0) {
      const uint64_t k = rng() % 1000;
      heap.push(k);
      reference.insert(k);
    } else if (op == 1) {
      heap.pop();
      reference.erase(reference.begin());
    } else {
      const uint64_t k = rng() % 1000;
      reference.erase(reference.begin());
      reference.insert(k);
      heap.top() = k;
      heap.sift_top_down([](uint64_t) {});
    }
    ASSERT_EQ(heap.size(), reference.size());
    if (!reference.empty()) {
      ASSERT_EQ(heap.top(), *reference.begin()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
