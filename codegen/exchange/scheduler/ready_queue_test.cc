#include "codegen/exchange/scheduler/ready_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tessel::codegen::exchange {
namespace {

// The layout: the start on top, the rank at the bottom, more work first.
TEST(ReadyKey, FieldsAndOrder) {
  EXPECT_EQ(ranked_key(7, 9), (uint64_t{7} << 32) | 9);
  EXPECT_EQ(key_start(ranked_key(0xFFFFFFFF, 3)), 0xFFFFFFFFu);
  EXPECT_EQ(key_rank(ranked_key(0xFFFFFFFF, 0xFFFFFFFF)), 0xFFFFFFFFu);
  const WeighedKey k = weighed_key(0xFFFFFFFE, 123456789012, 0xFFFFFFFF);
  EXPECT_EQ(key_start(k), 0xFFFFFFFEu);
  EXPECT_EQ(key_work(k), 123456789012u);
  EXPECT_EQ(key_rank(k), 0xFFFFFFFFu);
  EXPECT_EQ(k, make_key<WeighedKey>(0xFFFFFFFE, 123456789012, 0xFFFFFFFF));
  EXPECT_EQ(make_key<RankedKey>(5, 123456789012, 6), ranked_key(5, 6));
  EXPECT_LT(weighed_key(1, 0, 0), weighed_key(2, 100, 0));  // the earlier start first
  EXPECT_LT(weighed_key(1, 100, 5), weighed_key(1, 99, 0));  // then more work
  EXPECT_LT(weighed_key(1, 100, 4), weighed_key(1, 100, 5));  // then the rank
  EXPECT_LT(ranked_key(1, 0xFFFFFFFF), ranked_key(2, 0));
}

// The queue against an ordered set under the greedy's operations, with starts
// that stay at the top, move a little or far on (past the window), fall back
// (within and below the window) and sit near the top of the 32-bit range. The
// top must be the set's least key after every step. Starts on a grain that
// divides the window's 65,535 steps from its first start to its last share
// starts often, at both ends of every window; on the coarsest grain (a third
// of the window) several keys come back from beyond the window on one start.
template <class Key>
void run_against_a_set(uint32_t seed, uint32_t grain) {
  constexpr uint32_t kRanks = 600;
  constexpr auto kWindow = static_cast<uint32_t>(ReadyQueue<Key>::kWindow);
  std::mt19937_64 rng(seed);
  ReadyQueue<Key> queue;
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
        return from + static_cast<uint32_t>(rng() % (kWindow + kWindow / 4));
      case 4:
        return from + static_cast<uint32_t>(rng() % (25 * kWindow));
      case 5:
        return from - static_cast<uint32_t>(std::min<uint64_t>(from, rng() % 50));
      case 6:
        return from - static_cast<uint32_t>(std::min<uint64_t>(from, rng() % (5 * kWindow)));
      default:
        return rng() % 16 == 0 ? 0xFFFFFFFFu - static_cast<uint32_t>(rng() % kWindow)
                               : static_cast<uint32_t>(rng() % (7 * kWindow));
    }
  };
  const auto key_at = [&](uint32_t start, uint32_t rank) {
    return make_key<Key>(start - start % grain, rng() % 4, rank);
  };

  for (int step = 0; step < 6000; ++step) {
    const uint32_t from = reference.empty() ? 0 : key_start(*reference.begin());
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
      const Key k = key_at(next_start(from), key_rank(top));
      reference.insert(k);
      queue.replace_top(k, [](Key) {});
    } else if (op < 15) {
      free_ranks.push_back(key_rank(*reference.begin()));
      reference.erase(reference.begin());
      queue.pop();
    } else {
      std::vector<Key> moved;
      std::vector<Key> refreshed(kRanks);
      for (const Key k : reference) {
        refreshed[key_rank(k)] = key_at(next_start(key_start(k)), key_rank(k));
        moved.push_back(refreshed[key_rank(k)]);
      }
      reference = std::set<Key>(moved.begin(), moved.end());
      queue.refresh_all([&](Key k) { return refreshed[key_rank(k)]; });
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
    for (const uint32_t grain : {1u, 1285u, 21845u}) {
      run_against_a_set<RankedKey>(seed, grain);
      run_against_a_set<WeighedKey>(seed, grain);
    }
  }
}

// The four-ary heap and the keys of one start, which the queue is built
// from, on their own: pushes and pops in random order, and for the keys of a
// start fresh sorted runs, always leave the least key on top.
TEST(ReadyQueue, PartsKeepTheLeastKeyOnTop) {
  std::mt19937_64 rng(5);
  KeyHeap<uint64_t> heap;
  StartKeys<uint64_t> start;
  std::set<uint64_t> in_heap;
  std::set<uint64_t> in_start;
  std::vector<uint64_t> run;
  uint64_t next_key = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t op = rng() % 8;
    const uint64_t k = (rng() % 1000) * 100000 + next_key++;  // unique
    if (in_heap.empty() || op < 3) {
      heap.push(k);
      in_heap.insert(k);
    } else {
      heap.pop();
      in_heap.erase(in_heap.begin());
    }
    if (op == 7) {
      // A new start: its listed keys sorted, the ones held before drained.
      std::vector<uint64_t> drained;
      start.drain([&](uint64_t d) { drained.push_back(d); });
      ASSERT_EQ(std::set<uint64_t>(drained.begin(), drained.end()), in_start);
      run.clear();
      // Up to 200 keys: a start's keys are sorted by comparison below 48 and
      // a byte at a time from there.
      for (int i = static_cast<int>(rng() % 200); i > 0; --i) run.push_back(rng() << 20 | step);
      in_start = std::set<uint64_t>(run.begin(), run.end());
      run.assign(in_start.begin(), in_start.end());
      std::shuffle(run.begin(), run.end(), rng);
      start.assign(run);
      ASSERT_TRUE(run.empty());
    } else if (in_start.empty() || op < 4) {
      start.push(k);
      in_start.insert(k);
    } else {
      start.pop();
      in_start.erase(in_start.begin());
    }
    ASSERT_EQ(heap.size(), in_heap.size());
    ASSERT_EQ(start.size(), in_start.size());
    if (!in_heap.empty()) {
      ASSERT_EQ(heap.top(), *in_heap.begin()) << "step " << step;
    }
    if (!in_start.empty()) {
      ASSERT_EQ(start.top(), *in_start.begin()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
