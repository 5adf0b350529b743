#include "codegen/exchange/scheduler/scheduling_problem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "codegen/exchange/scheduler/testing.h"

namespace tessel::codegen::exchange {
namespace {

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

PendingTransfer make(uint16_t source, std::vector<uint32_t> sources,
                     std::vector<PendingDestination> dests, uint32_t words,
                     ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return testing::pending_transfer(source, std::move(sources), std::move(dests), words, width);
}

Edges edges_of(const SchedulingProblem& p) {
  Edges out;
  for (uint64_t a = 0; a < p.successors.size(); ++a) {
    for (uint64_t b : p.successors[a]) out.emplace_back(a, b);
  }
  // Both adjacency lists describe the same edges.
  Edges back;
  for (uint64_t b = 0; b < p.predecessors.size(); ++b) {
    for (uint64_t a : p.predecessors[b]) back.emplace_back(a, b);
  }
  std::sort(back.begin(), back.end());
  EXPECT_EQ(out, back);
  // Each list strictly ascending, as the strategies read them.
  for (const TransferLists* lists : {&p.successors, &p.predecessors}) {
    EXPECT_EQ(lists->size(), p.transfers.size());
    for (uint64_t t = 0; t < lists->size(); ++t) {
      const std::span<const uint64_t> list = (*lists)[t];
      EXPECT_EQ(std::ranges::adjacent_find(list, std::greater_equal<>()), list.end());
    }
  }
  return out;
}

TEST(SchedulingProblem, HazardEdges) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    Edges expected;
  };
  const std::vector<Case> cases = {
      {"disjoint writes", {make(0, {0}, {{1, 0}}, 2), make(2, {0}, {{1, 8}}, 2)}, {}},
      {"overlapping writes", {make(0, {0}, {{1, 0}}, 2), make(2, {0}, {{1, 4}}, 2)}, {{0, 1}}},
      {"write after read", {make(1, {0}, {{0, 0}}, 4), make(2, {0}, {{1, 8}}, 1)}, {{0, 1}}},
      {"write elsewhere", {make(1, {0}, {{0, 0}}, 4), make(3, {0}, {{2, 8}}, 1)}, {}},
      {"read after write",
       {make(0, {0}, {{1, 0x100}}, 4), make(1, {0x104}, {{2, 0}}, 4)},
       {{0, 1}}},
      {"loopback never depends on itself", {make(2, {0x0}, {{3, 0}, {2, 0x0}}, 16)}, {}},
      {"readers then writer",
       {make(1, {0}, {{0, 0}}, 4), make(1, {0}, {{2, 0}}, 4), make(1, {0}, {{3, 0}}, 4),
        make(4, {0}, {{1, 0}}, 4)},
       {{0, 3}, {1, 3}, {2, 3}}},
      {"zero words", {make(0, {0}, {{1, 0}}, 0), make(2, {0}, {{1, 0}}, 4)}, {}},
      {"edge found twice is recorded once",
       {make(0, {0}, {{1, 0}, {2, 0}}, 4), make(3, {0}, {{1, 0}, {2, 0}}, 4)},
       {{0, 1}}},
      {"repeat iterations all read",
       {make(1, {0x0, 0x100}, {{0, 0}}, 4), make(2, {0}, {{1, 0x104}}, 1)},
       {{0, 1}}},
  };
  for (const Case& c : cases) {
    SchedulingProblem p(c.transfers, 8);
    EXPECT_EQ(edges_of(p), c.expected) << c.name;
  }
}

// The hazard edges of a word-by-word replay: per tile and per 4-byte word,
// the last writer and the readers since it; a reader depends on the last
// writer, a writer on both. The problem replays intervals instead of words
// and deduplicates edges found on many tiles without sorting every copy.
Edges word_by_word_edges(const std::vector<PendingTransfer>& transfers, uint16_t tiles) {
  struct Word {
    std::optional<uint64_t> writer;
    std::set<uint64_t> readers;
  };
  std::vector<std::map<uint64_t, Word>> memory(tiles);
  std::set<std::pair<uint64_t, uint64_t>> edges;
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& p = transfers[t];
    const auto touch = [&](uint16_t tile, uint64_t start, bool write) {
      for (uint64_t w = start; w < start + 4 * uint64_t{p.words}; w += 4) {
        Word& word = memory[tile][w];
        if (word.writer && *word.writer != t) edges.insert({*word.writer, t});
        if (write) {
          for (uint64_t r : word.readers) {
            if (r != t) edges.insert({r, t});
          }
          word.readers.clear();
          word.writer = t;
        } else {
          word.readers.insert(t);
        }
      }
    };
    for (uint32_t a : p.source_addresses) touch(p.source, a, false);
    for (const auto& d : p.destinations) touch(d.tile, d.address, true);
  }
  return Edges(edges.begin(), edges.end());
}

TEST(SchedulingProblem, HazardEdgesEqualAWordByWordReplay) {
  // Small phases with many overlaps; wide multicasts that find the same
  // predecessor on a hundred tiles (so the per-transfer lists compact); and
  // long ranges over many short ones, so that writes merge many runs and
  // later accesses split them again; and busy tiles at the top of the
  // address space, whose hundreds of boundaries, some past 32 bits, are
  // ordered over many digits.
  for (uint64_t seed = 1; seed <= 80; ++seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t lo, uint64_t hi) {
      return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const bool wide = seed % 4 == 0;
    const bool busy = seed > 60;
    const uint16_t tiles = wide ? 300 : busy ? 3 : 6;
    const uint32_t base = busy ? 0xFFFFF000u : 0;
    std::vector<PendingTransfer> transfers;
    for (int i = 0; i < (wide ? 40 : busy ? 300 : 60); ++i) {
      const uint16_t source = static_cast<uint16_t>(pick(0, tiles - 1));
      std::vector<uint32_t> sources;
      const bool long_ranges = seed % 4 == 1;
      for (uint64_t k = pick(1, 3); k > 0; --k) {
        sources.push_back(base + 4 * static_cast<uint32_t>(pick(0, long_ranges ? 128 : 16)));
      }
      std::vector<PendingDestination> dests;
      std::set<uint16_t> used;
      for (uint64_t k = wide ? pick(100, 200) : pick(1, 5); k > 0; --k) {
        const auto tile = static_cast<uint16_t>(pick(0, tiles - 1));
        if (tile == source || !used.insert(tile).second) continue;
        dests.push_back(
            {tile, base + static_cast<uint32_t>(4 * pick(0, wide ? 2 : (long_ranges ? 128 : 16)))});
      }
      if (dests.empty()) continue;
      const uint64_t words = long_ranges && pick(0, 3) == 0 ? pick(16, 96) : pick(1, 8);
      transfers.push_back(make(source, sources, dests, static_cast<uint32_t>(words)));
    }
    const SchedulingProblem problem(transfers, tiles);
    EXPECT_EQ(edges_of(problem), word_by_word_edges(transfers, tiles)) << "seed " << seed;
  }
}

TEST(SchedulingProblem, EmptyPhase) {
  std::vector<PendingTransfer> none;
  SchedulingProblem p(none, 4);
  EXPECT_TRUE(p.predecessors.empty());
  EXPECT_EQ(p.endpoint_work, (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(endpoint_work_lower_bound(none, 4), 0u);
}

TEST(SchedulingProblem, EndpointWorkAndBound) {
  const std::vector<PendingTransfer> loopback = {make(2, {0}, {{2, 0x4000}, {7, 0}}, 5)};
  SchedulingProblem p(loopback, 8);
  EXPECT_EQ(p.endpoint_work[2], 10u);
  EXPECT_EQ(p.endpoint_work[7], 5u);
  EXPECT_EQ(endpoint_work_lower_bound(loopback, 8), 5u);

  const std::vector<PendingTransfer> paired = {
      make(0, {0}, {{2, 0}, {3, 0}}, 256, ExchangeItemWidth::Paired64),
      make(4, {0}, {{1, 0}}, 100)};
  EXPECT_EQ(transfer_cycles(paired[0]), 128u);
  SchedulingProblem q(paired, 8);
  EXPECT_EQ(q.endpoint_work, (std::vector<uint64_t>{128, 228, 128, 128, 100, 0, 0, 0}));
  // Tile 1 sends 128 as partner and receives 100: directions are bounded apart.
  EXPECT_EQ(endpoint_work_lower_bound(paired, 8), 128u);
}

TEST(SchedulingProblem, CycleCount) {
  EXPECT_EQ(transfer_cycles(make(0, {0}, {{1, 0}}, 7)), 7u);
  EXPECT_EQ(transfer_cycles(make(0, {0}, {{1, 0}}, 0)), 0u);
  EXPECT_EQ(transfer_cycles(make(0, {0}, {{2, 0}, {3, 0}}, 129, ExchangeItemWidth::Paired64)),
            129u);
}

}  // namespace
}  // namespace tessel::codegen::exchange
