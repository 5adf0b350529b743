/*
 * Tests for exchange-schedule validation, for converting a problem's transfers into pending
 * transfers, and for the memory-element arithmetic those transfers use. The helpers build a
 * schema-3 snapshot with a single phase numbered 7, so each rule's error text can be matched
 * exactly. Rule tests compare `validate()` messages with fixed strings. The other tests check fast
 * paths against plain reference computations on random or generated inputs: converting every phase
 * in turn, intersecting element lists, sweeping sorted addresses, and collecting every span's
 * elements.
 */
#include "codegen/exchange/model/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

namespace tessel::codegen::exchange {
namespace {

// Fills the transfer in field order: source tile, source addresses, destinations as (tile,
// address), word count, then width. The width defaults to Word32, so only paired cases name it.
ExchangeScheduleTransfer transfer(uint16_t source, std::vector<uint32_t> sources,
                                  std::vector<ExchangeScheduleDestination> dests, uint32_t words,
                                  ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return {source, std::move(sources), std::move(dests), words, width};
}

ExchangeScheduleSnapshot snapshot_with(std::vector<ExchangeScheduleTransfer> transfers,
                                       uint16_t tiles = 8) {
  // The single phase is numbered 7, which the expected messages quote. The default of 8 tiles
  // makes tile 8 the first tile out of range.
  return {3, tiles, {{7, std::move(transfers)}}};
}

std::string validation_text(const ExchangeScheduleSnapshot& s) {
  auto r = s.validate();
  // Returns "ok" on success and the error's display text otherwise, so each case is one string
  // comparison.
  return r ? "ok" : r.error().display();
}

constexpr auto P = ExchangeItemWidth::Paired64;

// Collects tiles in `for_each_tile` order. The tests below show this is the source, then the
// partner if there is one, then each destination.
std::vector<uint16_t> tiles_of(const PendingTransfer& p) {
  std::vector<uint16_t> tiles;
  for_each_tile(p, [&](uint16_t tile) { tiles.push_back(tile); });
  return tiles;
}

TEST(SnapshotValidation, TransferRulesInOrder) {
  const std::string bad = "invalid exchange-schedule snapshot: phase 7 transfer 0 ";
  const std::string overflow = "exchange address arithmetic overflowed";
  struct Case {
    const char* name;
    ExchangeScheduleTransfer t;
    std::string expected;
  };
  // Boundaries traced: 4148 words pass and 4149 fail. Paired payloads accept 128 words but reject
  // 126 and the odd 129. A paired source must be 8-aligned, so 0x1004 fails. 0xFFFFFFF0 plus 3
  // words ends at 0xFFFFFFFC, but 4 words reach 2^32 and overflow. Likewise 0xFFFFFFFC plus 2
  // words wraps. A loopback to the source tile passes only in a different element (0x4000 versus a
  // source at 0x0), only beside another destination, and only for Word32. A repeated tile is
  // reported as an invalid destination tile.
  const std::vector<Case> cases = {
      {"valid", transfer(0, {0}, {{1, 0}}, 16), "ok"},
      {"source out of range", transfer(8, {0}, {{1, 0}}, 16),
       bad + "has source tile 8 outside 0..8"},
      {"zero words", transfer(0, {0}, {{1, 0}}, 0), bad + "has invalid word count 0"},
      {"4148 words", transfer(0, {0}, {{1, 0}}, 4148), "ok"},
      {"4149 words", transfer(0, {0}, {{1, 0}}, 4149), bad + "has invalid word count 4149"},
      {"paired 128", transfer(0, {0}, {{2, 0}, {3, 0}}, 128, P), "ok"},
      {"paired 126", transfer(0, {0}, {{2, 0}, {3, 0}}, 126, P),
       bad + "has invalid 126-word paired payload"},
      {"paired 129", transfer(0, {0}, {{2, 0}, {3, 0}}, 129, P),
       bad + "has invalid 129-word paired payload"},
      {"no source addresses", transfer(0, {}, {{1, 0}}, 16), bad + "has no source addresses"},
      {"paired source aligned to 4 only", transfer(0, {0x1004}, {{2, 0}, {3, 0}}, 128, P),
       bad + "has unaligned source address 0x1004"},
      {"unaligned source", transfer(0, {0x10, 0x2}, {{1, 0}}, 4),
       bad + "has unaligned source address 0x2"},
      {"source end fits exactly", transfer(0, {0xFFFFFFF0}, {{1, 0}}, 3), "ok"},
      {"source end wraps", transfer(0, {0xFFFFFFF0}, {{1, 0}}, 4), overflow},
      {"no destinations", transfer(0, {0}, {}, 16), bad + "has no destinations"},
      {"destination out of range", transfer(0, {0}, {{9, 0}}, 16),
       bad + "has invalid destination tile 9"},
      {"loopback in other element", transfer(3, {0x0}, {{5, 0}, {3, 0x4000}}, 16), "ok"},
      {"loopback in same element", transfer(3, {0x0}, {{5, 0}, {3, 0x100}}, 16),
       bad + "has invalid destination tile 3"},
      {"loopback as only destination", transfer(3, {0x0}, {{3, 0x4000}}, 16),
       bad + "has invalid destination tile 3"},
      {"loopback paired", transfer(2, {0x0}, {{2, 0x8000}, {3, 0x8000}}, 128, P),
       bad + "has invalid destination tile 2"},
      {"repeated destination", transfer(0, {0}, {{1, 0}, {2, 0}, {1, 4}}, 16),
       bad + "has invalid destination tile 1"},
      {"unaligned destination", transfer(0, {0}, {{1, 0x6}}, 16),
       bad + "has unaligned destination address 0x6"},
      {"destination end wraps", transfer(0, {0}, {{1, 0xFFFFFFFC}}, 2), overflow},
  };
  // Each case gets its own snapshot, and its name tags any failure.
  for (const Case& c : cases) {
    EXPECT_EQ(validation_text(snapshot_with({c.t})), c.expected) << c.name;
  }
}

// The snapshot breaks three rules at once: schema 2, tile count 0, and source tile 99. Repairing
// them one at a time shows the order in which they are reported. Tile counts 1 through 1472 are
// accepted, while 0 and 1473 are rejected. Clearing the phases removes the bad transfer.
TEST(SnapshotValidation, SnapshotLevelChecksComeFirst) {
  ExchangeScheduleSnapshot s = snapshot_with({transfer(99, {0}, {{1, 0}}, 16)});
  s.schema_version = 2;
  s.tile_count = 0;
  EXPECT_EQ(validation_text(s),
            "invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)");
  s.schema_version = 3;
  EXPECT_EQ(validation_text(s),
            "invalid exchange-schedule snapshot: tile count 0 is outside the TARN topology");
  s.tile_count = 1473;
  EXPECT_EQ(validation_text(s),
            "invalid exchange-schedule snapshot: tile count 1473 is outside the TARN topology");
  s.tile_count = 1472;
  s.phases.clear();
  EXPECT_EQ(validation_text(s), "ok");
  s.tile_count = 1;
  EXPECT_EQ(validation_text(s), "ok");
}

TEST(SnapshotValidation, DuplicatePhaseStopsBeforeItsTransfers) {
  // The third phase holds an invalid source tile 99, but the repeated phase number 5 is reported
  // before it.
  ExchangeScheduleSnapshot s{3, 4, {{5, {}}, {2, {}}, {5, {transfer(99, {0}, {{1, 0}}, 16)}}}};
  EXPECT_EQ(validation_text(s), "invalid exchange-schedule snapshot: duplicate phase 5");
}

// Whole-snapshot validation takes a quick pass over each phase and words an
// error through the conversion only when that pass doubts it; both must find
// the same first failure as converting every phase in order would.
TEST(SnapshotValidation, AgreesWithConvertingEveryPhaseOnRandomSnapshots) {
  // A fixed seed keeps every round reproducible.
  std::mt19937_64 rng(12);
  // Uniform in 0..n-1, so n must be at least 1.
  const auto pick = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
  };
  // Mostly valid values, with a fault now and then: each rule is broken in
  // some snapshots, alone or after others.
  const auto rare = [&] { return pick(60) == 0; };
  const uint32_t top = 0xFFFFFFFFu;
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    // Even rounds use 2..13 tiles, so loopbacks and repeats are frequent. Odd rounds use 2..1472
    // tiles, up to the largest accepted count.
    const auto tiles = static_cast<uint16_t>(2 + pick(round % 2 == 0 ? 12 : 1471));
    ExchangeScheduleSnapshot s{3, tiles, {}};
    for (uint64_t phase = 0, phases = 1 + pick(3); phase < phases; ++phase) {
      // Phase k draws its number from 3k..3k+2, so numbers never repeat and no snapshot fails on a
      // duplicate phase.
      ExchangeScheduleProblem problem{static_cast<uint32_t>(phase * 3 + pick(3)), {}};
      for (uint64_t n = pick(12); n > 0; --n) {
        ExchangeScheduleTransfer t;
        t.width = pick(3) == 0 ? P : ExchangeItemWidth::Word32;
        const uint32_t align = t.width == P ? 8 : 4;
        // A rare source lands on `tiles` or `tiles + 1`, both out of range.
        t.source = static_cast<uint16_t>(rare() ? tiles + pick(2) : pick(tiles));
        // Paired counts are even, from 128 to 326. Word32 counts run from 1 to 200. The rare
        // override then substitutes a boundary count.
        t.words = static_cast<uint32_t>(t.width == P ? 128 + 2 * pick(100) : 1 + pick(200));
        if (rare()) t.words = static_cast<uint32_t>(std::array{0, 127, 129, 4148, 4149}[pick(5)]);
        const auto address = [&] {
          // A rare address sits at most 4 * words + 15 bytes below the top, rounded down to even.
          // The span may then wrap, or be only 2-aligned.
          if (rare()) return static_cast<uint32_t>(top - pick(4 * t.words + 16)) / 2 * 2;
          // Normally a multiple of the width's alignment. The rare extra 4 keeps Word32 aligned
          // but breaks the 8-byte alignment that paired transfers need.
          return static_cast<uint32_t>(pick(0x100000) * align + (rare() ? 4 : 0));
        };
        for (uint64_t a = rare() ? 0 : 1 + pick(3); a > 0; --a)
          t.source_addresses.push_back(address());
        for (uint64_t d = rare() ? 0 : 1 + pick(5); d > 0; --d) {
          uint16_t tile = static_cast<uint16_t>(pick(tiles));
          if (rare()) tile = static_cast<uint16_t>(tiles + pick(3));
          // Loopbacks and repeated tiles come up often enough with few tiles.
          t.destinations.push_back({tile, address()});
        }
        problem.transfers.push_back(std::move(t));
      }
      s.phases.push_back(std::move(problem));
    }
    std::string expected = "ok";
    for (const ExchangeScheduleProblem& problem : s.phases) {
      // Reference verdict: the first error found by converting each phase in order, against this
      // snapshot's tile count.
      if (auto converted = pending_from_problem(problem, tiles); !converted) {
        expected = converted.error().display();
        break;
      }
    }
    // Failures are counted so the final checks can confirm that both verdicts are common rather
    // than one-sided.
    failures += expected != "ok";
    ASSERT_EQ(validation_text(s), expected) << "round " << round;
  }
  // Both verdicts were common.
  EXPECT_GT(failures, 300);
  EXPECT_LT(failures, 2700);
}

// With 47 tiles, transfer a (index 0, Word32) has no partner. Both of its 8-word sources, 0x3FF0
// and 0x3FF8, cross 0x4000, so each covers elements 0 and 1, and these are kept once. It takes one
// cycle per word. Transfer b is paired from tile 46, so its partner is tile 47. It takes 64 cycles
// for 128 words, and 512 bytes at 0x8000 stay inside element 2.
TEST(PendingFromProblem, ConvertsWithPartnerAndElements) {
  ExchangeScheduleProblem problem{4,
                                  {transfer(1, {0x3FF0, 0x3FF8}, {{0, 0x100}}, 8),
                                   transfer(46, {0x8000}, {{44, 0x8000}, {45, 0x8000}}, 128, P)}};
  auto r = pending_from_problem(problem, 47);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  const PendingTransfer& a = (*r)[0];
  EXPECT_EQ(a.value, 0u);
  EXPECT_FALSE(a.partner);
  EXPECT_EQ(a.source_elements, (std::vector<ExchangeMemoryElement>{{false, 0}, {false, 1}}));
  EXPECT_EQ(tiles_of(a), (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(transfer_cycles(a), 8u);
  const PendingTransfer& b = (*r)[1];
  EXPECT_EQ(b.value, 1u);
  // The partner of the last tile of an odd phase lies outside the phase; the
  // conversion keeps it and later stages must check it.
  EXPECT_EQ(b.partner, std::optional<uint16_t>(47));
  EXPECT_EQ(tiles_of(b), (std::vector<uint16_t>{46, 47, 44, 45}));
  EXPECT_EQ(transfer_cycles(b), 64u);
  EXPECT_EQ(b.source_elements, (std::vector<ExchangeMemoryElement>{{false, 2}}));
}

TEST(MemoryElements, SpansAndSharing) {
  using E = ExchangeMemoryElement;
  // Lower memory is cut into 0x4000-byte elements: 0x3FF0 + 32 bytes reaches element 1. The upper
  // memory starts at 0x80000 as element {true, 0}. Sorting puts every lower element before every
  // upper one.
  EXPECT_EQ(span_elements(0x3FF0, 8), (std::vector<E>{{false, 0}, {false, 1}}));
  EXPECT_EQ(span_elements(0x7FFF0, 8), (std::vector<E>{{false, 31}, {true, 0}}));
  // 8192 words are 0x8000 bytes, and from 0x80000 they fill a single upper element.
  EXPECT_EQ(span_elements(0x80000, 8192), (std::vector<E>{{true, 0}}));
  EXPECT_EQ(span_elements(0x1000, 0), std::vector<E>{});
  // Saturating end: the last element reaches the top of the address space.
  EXPECT_EQ(span_elements(0xFFFFFFF0, 0x40000000).size(), 1u);
  EXPECT_EQ(next_element_start({true, 0xFFFFFFFF}), 0xFFFFFFFFu);
  // 64 bytes from 0 and the word at 0x3FFC both lie in element 0. A span at 0x4000 starts element
  // 1, and a zero-word span covers nothing.
  EXPECT_TRUE(spans_share_effective_memory_element(0x0, 16, 0x3FFC, 1));
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 16, 0x4000, 16));
  EXPECT_FALSE(spans_share_effective_memory_element(0x0, 0, 0x0, 16));
  // 0x7FFF0 plus 32 bytes runs into upper element 0, which also holds 0x80004.
  EXPECT_TRUE(spans_share_effective_memory_element(0x7FFF0, 8, 0x80004, 1));
  EXPECT_LT((E{false, 31}), (E{true, 0}));
}

// Whether two spans share an element, decided from the ends of their element
// ranges, against intersecting the two lists of elements, around element
// borders, the upper memory's base and the top of the address space.
TEST(MemoryElements, SharingAgreesWithTheElementLists) {
  // The places sit on or beside element borders, the upper base 0x80000, and the top of the
  // address space. The lengths are in words.
  const std::vector<uint32_t> places = {0,       4,          0x3FFC,     0x4000,     0x7FFC,
                                        0x7FFF0, 0x80000,    0x87FFC,    0x88000,    0x100000,
                                        0x12344, 0xFFFF0000, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFF};
  const std::vector<uint32_t> lengths = {0, 1, 2, 3, 4, 0x1000, 0x1001, 0x2000, 0x20000};
  uint64_t shared = 0;
  uint64_t compared = 0;
  for (uint32_t a : places) {
    for (uint32_t wa : lengths) {
      for (uint32_t b : places) {
        for (uint32_t wb : lengths) {
          // The reference verdict intersects the two full element lists.
          const bool expected = elements_intersect(span_elements(a, wa), span_elements(b, wb));
          ASSERT_EQ(spans_share_effective_memory_element(a, wa, b, wb), expected)
              << std::hex << a << " " << wa << " " << b << " " << wb;
          shared += expected ? 1 : 0;
          ++compared;
        }
      }
    }
  }
  // Sharing must be neither rare nor universal, or the comparison would prove little.
  EXPECT_GT(shared, compared / 10);
  EXPECT_LT(shared, compared);
}

// The loopback rule, decided from the transfer's source elements, against
// its statement over spans: an ordinary transfer to two or more
// destinations whose source spans share no element with the span it
// receives on its own tile.
TEST(LoopbackRule, ElementsAgreeWithSpans) {
  // Both sources and the loopback destination address d range over the same places, and every span
  // uses the same word count.
  const std::vector<uint32_t> places = {0,       0x3FF0,     0x4000,  0x7FFF0,   0x80000,
                                        0x87FF0, 0x100000, 0xFFFF0000, 0xFFFFFF00};
  const std::vector<uint32_t> lengths = {1, 4, 0x1000, 0x2001};
  uint64_t allowed = 0;
  uint64_t compared = 0;
  for (uint32_t words : lengths) {
    for (uint32_t s1 : places) {
      for (uint32_t s2 : places) {
        const std::vector<uint32_t> sources = {s1, s2};
        const std::vector<ExchangeMemoryElement> elements = source_elements_of(sources, words);
        for (uint32_t d : places) {
          // `separate` holds when neither source span shares an element with the span received at
          // d.
          const bool separate = std::none_of(sources.begin(), sources.end(), [&](uint32_t s) {
            return spans_share_effective_memory_element(s, words, d, words);
          });
          for (const auto width : {ExchangeItemWidth::Word32, ExchangeItemWidth::Paired64}) {
            for (const std::size_t destinations : {1u, 2u, 3u}) {
              const bool expected =
                  width == ExchangeItemWidth::Word32 && destinations >= 2 && separate;
              ASSERT_EQ(loopback_allowed(width, destinations, words, elements, d), expected)
                  << std::hex << s1 << " " << s2 << " " << d << " " << words;
              allowed += expected ? 1 : 0;
              ++compared;
            }
          }
        }
      }
    }
  }
  // Allowed cases must be common but stay under a third: only Word32 qualifies, and only with two
  // or three destinations.
  EXPECT_GT(allowed, compared / 10);
  EXPECT_LT(allowed, compared / 3);
}

TEST(PendingTransfer, RepeatedElementsAppearOnce) {
  // 0x4100 and 0x4200, 16 bytes each, both fall in element 1, and 0x10 falls in element 0. The
  // result is ascending with each element once, whatever the address order.
  PendingTransfer p;
  p.words = 4;
  p.source_addresses = {0x4100, 0x10, 0x4200};
  p.refresh_source_elements();
  EXPECT_EQ(p.source_elements, (std::vector<ExchangeMemoryElement>{{false, 0}, {false, 1}}));
}

// Address lists of Repeat transfers: a few addresses in any order, long
// runs of one, walks through memory, distinct addresses far apart, words
// that make neighbours overlap, touch or not, near the top of the memory.
using AddressList = std::pair<std::vector<uint32_t>, uint32_t>;  // addresses, words

const std::vector<AddressList>& repeat_lists() {
  // Built once and cached for both tests. Three hand-written lists are followed by 3 sizes × 4
  // word counts × 5 patterns.
  static const std::vector<AddressList> lists = [] {
    std::mt19937 rng(7);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<AddressList> out = {
        {{0x1000}, 16},
        {{0x20, 0x10, 0x20, 0x0}, 4},
        {{0xFFFFFFF0, 0xFFFFFFE0, 0xFFFFFFF0}, 4},
    };
    for (const uint32_t size : {100u, 70'000u, 200'000u}) {
      for (const uint32_t words : {1u, 4u, 5u, 4148u}) {
        std::vector<uint32_t> few, walk, clustered, scattered, mixed;
        const uint32_t choices[] = {0x40, 0x80000, 0x4000, 0x44};
        for (uint32_t i = 0; i < size; ++i) {
          // The first half of `few` uses only 0x40 and 0x80000. The second half adds 0x4000 and
          // 0x44, which sit near earlier entries.
          few.push_back(choices[below(i < size / 2 ? 2 : 4)]);
          // Wraps after 65,536 entries, so the longer lists revisit every address.
          walk.push_back(4 * (i % 65'536));
          clustered.push_back(64 * below(2048));
          scattered.push_back(64 * below(1u << 26));
          // One address in eight is far away. The rest fall in 0..252 and overlap heavily.
          mixed.push_back(below(8) == 0 ? 64 * below(1u << 20) : 4 * below(64));
        }
        for (auto* list : {&few, &walk, &clustered, &scattered, &mixed}) {
          out.emplace_back(std::move(*list), words);
        }
      }
    }
    return out;
  }();
  return lists;
}

// The ranges, a block of addresses at a time or all at once, are the sweep
// over every address sorted: one object for every list, its buffers kept.
TEST(SourceRanges, AreTheSweepOfTheSortedAddresses) {
  // One `SourceRanges` object is reused for every list, so leftovers from an earlier list would
  // show up as wrong ranges.
  SourceRanges ranges;
  for (const auto& [addresses, words] : repeat_lists()) {
    std::vector<uint32_t> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    std::vector<ByteRange> expected;
    for (uint32_t a : sorted) {
      // The end is computed in 64 bits, so spans near 0xFFFFFFFF do not wrap.
      const uint64_t end = uint64_t{a} + 4 * uint64_t{words};
      // A start equal to the previous end also merges: touching spans form a single range.
      if (!expected.empty() && a <= expected.back().end) {
        expected.back().end = std::max(expected.back().end, end);
      } else {
        expected.push_back({a, end});
      }
    }
    PendingTransfer p;
    p.words = words;
    p.source_addresses = addresses;
    const auto found = ranges.of(p);
    ASSERT_EQ(std::vector<ByteRange>(found.begin(), found.end()), expected)
        << addresses.size() << " addresses of " << words << " words";
  }
}

// However the addresses alternate, the elements are every element of every
// span, each once and ascending.
TEST(PendingTransfer, SourceElementsAreEveryElementOnce) {
  for (const auto& [addresses, words] : repeat_lists()) {
    std::vector<ExchangeMemoryElement> expected;
    for (uint32_t a : addresses) {
      // The reference lists every element of every span, repeats included, and sorting and
      // `unique` then leave each element once in ascending order.
      for_each_span_element(a, words, [&](ExchangeMemoryElement e) {
        expected.push_back(e);
        return true;
      });
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    PendingTransfer p;
    p.words = words;
    p.source_addresses = addresses;
    p.refresh_source_elements();
    ASSERT_EQ(p.source_elements, expected) << addresses.size() << " addresses of " << words;
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
