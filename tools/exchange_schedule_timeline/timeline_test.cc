// The raster and the summary, checked on hand-made phases cell by cell and on
// scheduled generated phases against direct recomputations.
#include "tools/exchange_schedule_timeline/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/scheduling_problem.h"
#include "tools/exchange_snapshot_gen/generator.h"

namespace tessel::timeline {
namespace {

using codegen::exchange::ExchangeActivity;
using codegen::exchange::ExchangeActivityKind;
using enum CellState;

// memory_end is set to end, so the activity occupies memory for exactly its transfer cycles.
ExchangeActivity activity(ExchangeActivityKind kind, uint32_t start, uint32_t end) {
  ExchangeActivity a;
  a.kind = kind;
  a.start = start;
  a.end = end;
  a.memory_end = end;
  return a;
}

// Only the fields the timeline reads: activities and per-tile horizons.
PhysicalExchangePhase phase_of(std::vector<std::vector<ExchangeActivity>> activities,
                               std::vector<uint32_t> tile_horizons) {
  PhysicalExchangePhase p;
  p.activities = std::move(activities);
  p.tile_horizons = std::move(tile_horizons);
  // The phase horizon is the latest tile horizon, so every call needs at least one tile horizon.
  p.horizon = *std::max_element(p.tile_horizons.begin(), p.tile_horizons.end());
  return p;
}

// Tile 0 sends [10, 20) and receives [15, 30), ends at 40; tile 1 receives
// [0, 5) and helps a paired send [50, 60), ends at 60; tile 2 has no program.
PhysicalExchangePhase three_tiles() {
  return phase_of({{activity(ExchangeActivityKind::Send, 10, 20),
                    activity(ExchangeActivityKind::Receive, 15, 30)},
                   {activity(ExchangeActivityKind::Receive, 0, 5),
                    activity(ExchangeActivityKind::PartnerBusy, 50, 60)},
                   {}},
                  {40, 60, 0});
}

// Cells are stored row by row, `buckets` to a row. The ptrdiff_t casts keep the iterator offsets
// signed.
std::vector<CellState> row_of(const Raster& r, uint32_t row) {
  return {r.cells.begin() + std::ptrdiff_t{row} * r.buckets,
          r.cells.begin() + std::ptrdiff_t{row + 1} * r.buckets};
}

TEST(Raster, CellsTakeTheUnionOfWhatTheTileDoesInTheBucket) {
  // The view runs from tile 0 to tile 2 inclusive, giving 3 rows, over cycles [0, 64). With at
  // most 8 buckets, that is 8 cycles a bucket.
  const Raster r = build_raster(three_tiles(), TimelineView{0, 2, 0, 64}, 8);
  EXPECT_EQ(r.bucket_cycles, 8u);
  EXPECT_EQ(r.buckets, 8u);
  EXPECT_EQ(r.rows, 3u);
  // Buckets [0,8) [8,16) [16,24) [24,32) [32,40) [40,48) [48,56) [56,64).
  EXPECT_EQ(row_of(r, 0),
            (std::vector{Idle, Both, Both, Receive, Idle, Finished, Finished, Finished}));
  // PartnerBusy shows as Send. Bucket [56,64) starts before tile 1's horizon of 60 but holds
  // activity, so it stays Send rather than Finished.
  EXPECT_EQ(row_of(r, 1), (std::vector{Receive, Idle, Idle, Idle, Idle, Idle, Send, Send}));
  // Tile 2's horizon is 0, so every bucket starts at or after it.
  EXPECT_EQ(row_of(r, 2), std::vector<CellState>(8, Finished));
  // Tile 0 is busy in [10, 30), tile 1 in [0, 5) and [50, 60): 6, 8, 6 and
  // 5, 6, 4 of each bucket's 8 cycles; level l covers up to (l / 8)^2 of it.
  EXPECT_EQ(r.levels, (std::vector<uint8_t>{0, 7, 8, 7, 0, 0, 0, 0,  //
                                            7, 0, 0, 0, 0, 0, 7, 6,  //
                                            0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Raster, ZoomedViewsAndPartialLastBucket) {
  struct Case {
    TimelineView view;
    uint32_t max_buckets;
    uint64_t bucket_cycles;
    std::vector<std::vector<CellState>> rows;
  };
  // A view is {first tile, last tile inclusive, first cycle, end cycle}. In the third case the
  // buckets are [3,7), [7,11) and [11,15): tile 0's send starting at 10 marks the second, and tile
  // 1's receive ending at 5 marks the first.
  const std::vector<Case> cases = {
      // One cycle per bucket around the end of tile 0's send and its horizon.
      {{0, 0, 18, 23}, 100, 1, {{Both, Both, Receive, Receive, Receive}}},
      {{0, 0, 38, 42}, 4, 1, {{Idle, Idle, Finished, Finished}}},
      // 10 cycles in at most 3 buckets: 4 cycles each, the last reaching to 15.
      {{0, 1, 3, 13}, 3, 4, {{Idle, Send, Send}, {Receive, Idle, Idle}}},
      // A single tile from the middle, past the end of the phase.
      {{1, 1, 48, 80}, 4, 8, {{Send, Send, Finished, Finished}}},
      // Everything in one bucket.
      {{0, 2, 0, 64}, 1, 64, {{Both}, {Both}, {Finished}}},
  };
  for (const Case& c : cases) {
    const Raster r = build_raster(three_tiles(), c.view, c.max_buckets);
    // The failure message prints the view's first cycle to show which case failed.
    ASSERT_EQ(r.bucket_cycles, c.bucket_cycles) << c.view.first_cycle;
    ASSERT_EQ(r.rows, c.rows.size());
    for (uint32_t row = 0; row < r.rows; ++row) {
      EXPECT_EQ(row_of(r, row), c.rows[row])
          << c.view.first_cycle << ".." << c.view.end_cycle << " row " << row;
    }
  }
}

TEST(Raster, WholePhaseViewShowsBothLinesInside) {
  PhysicalExchangePhase p = three_tiles();
  p.endpoint_lower_bound = 30;
  // With a horizon of 60 and a bound of 30 the view ends at 61, one cycle past the horizon, so the
  // horizon line is drawn inside.
  EXPECT_EQ(whole_phase_view(p), (TimelineView{0, 2, 0, 61}));
  p.horizon = 5000;
  // A horizon of 5000 gives an end of 5100, and a bound of 6000 beyond it gives 6120. The end
  // follows whichever of the two is later, with a margin.
  EXPECT_EQ(whole_phase_view(p).end_cycle, 5100u);
  // A bound past the horizon still shows; an empty phase still has a cycle.
  p.endpoint_lower_bound = 6000;
  EXPECT_EQ(whole_phase_view(p).end_cycle, 6120u);
  // A phase whose only tile has horizon 0 still gets a one-cycle view.
  EXPECT_EQ(whole_phase_view(phase_of({{}}, {0})), (TimelineView{0, 0, 0, 1}));
}

// The level is ceil(8 * sqrt(busy / bucket)). 16/64 has root 1/2, giving exactly 4, while 17/64
// lies just above and gives 5. Buckets as large as the uint32 maximum still map one busy cycle to
// level 1 and a full bucket to 8.
TEST(Raster, BusyLevelIsTheRoundedUpRootOfTheShare) {
  struct Case {
    uint64_t busy, bucket;
    uint8_t level;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0},
                                         {1, 1, 8},
                                         {1, 64, 1},  // exactly (1/8)^2
                                         {2, 64, 2},
                                         {16, 64, 4},  // a quarter: half way
                                         {17, 64, 5},
                                         {63, 64, 8},
                                         {1, 4'294'967'295, 1},
                                         {4'294'967'295, 4'294'967'295, 8}}) {
    EXPECT_EQ(busy_level(c.busy, c.bucket), c.level) << c.busy << "/" << c.bucket;
  }
}

// Tile 0 is busy over the union [10,30) plus [40,41), which is 21 cycles; the nested receive
// [16,18) adds nothing. Tile 1's [7,7) is empty and counts 0.
TEST(Summary, BusyCyclesCountOverlapsOnce) {
  const PhysicalExchangePhase p = phase_of({{activity(ExchangeActivityKind::Send, 10, 20),
                                             activity(ExchangeActivityKind::Receive, 15, 30),
                                             activity(ExchangeActivityKind::Receive, 16, 18),
                                             activity(ExchangeActivityKind::Receive, 40, 41)},
                                            {activity(ExchangeActivityKind::Receive, 7, 7)},
                                            {}},
                                           {50, 7, 0});
  EXPECT_EQ(busy_cycles(p), (std::vector<uint64_t>{21, 0, 0}));
  const TimelineSummary s = summarize(p, 0, {});
  EXPECT_EQ(s.horizon, 50u);
  // The mean covers all three tiles, tile 2 included, each divided by the phase horizon of 50.
  EXPECT_DOUBLE_EQ(s.mean_busy_fraction, 21.0 / 50 / 3);
  // Tile 2 has no program and is not listed.
  EXPECT_EQ(s.last_tiles, (std::vector<TileEnd>{{0, 50, 21, 21.0 / 50}, {1, 7, 0, 0.0}}));
  // Without pending transfers no tile is named as the bound.
  EXPECT_FALSE(s.bound.tile);
}

TEST(Summary, BoundTileIsTheLowestBusiestEndpoint) {
  using codegen::exchange::ExchangeItemWidth;
  // A Paired64 transfer takes source ^ 1 as its partner, so source 5 pairs with 4.
  const auto transfer = [](uint16_t source, std::vector<uint16_t> to, uint32_t words,
                           ExchangeItemWidth width = ExchangeItemWidth::Word32) {
    PendingTransfer p;
    p.source = source;
    p.words = words;
    p.width = width;
    if (width == ExchangeItemWidth::Paired64) p.partner = source ^ 1;
    for (uint16_t t : to) p.destinations.push_back({t, 0});
    return p;
  };
  struct Case {
    std::vector<PendingTransfer> transfers;
    uint32_t cycles;
    std::optional<uint16_t> tile;
    uint64_t send, receive;
  };
  // The bound cycles always equal max(send, receive) of the named tile. In the last case tiles 5
  // and 4 each send 128 and tile 2 receives 128; of that three-way tie, the lowest tile, 2, wins.
  const std::vector<Case> cases = {
      {{}, 0, std::nullopt, 0, 0},
      // Tile 2 sends 5 to itself and tile 7: 5 each way, not 10.
      {{transfer(2, {2, 7}, 5)}, 5, 2, 5, 5},
      // Tile 3 receives 4 + 6; tile 1 sends 6 only.
      {{transfer(0, {3}, 4), transfer(1, {3, 5}, 6)}, 10, 3, 0, 10},
      // A tie goes to the lower tile.
      {{transfer(4, {1}, 8)}, 8, 1, 0, 8},
      // A paired send of 256 words is 128 cycles on the source and its partner.
      {{transfer(5, {0}, 256, ExchangeItemWidth::Paired64), transfer(6, {0}, 100)}, 228, 0, 0, 228},
      {{transfer(5, {2}, 256, ExchangeItemWidth::Paired64)}, 128, 2, 0, 128},
  };
  for (const Case& c : cases) {
    // With the same second argument, the cycles must match endpoint_work_lower_bound exactly.
    const BoundTile b = endpoint_bound_tile(c.transfers, 8);
    EXPECT_EQ(b.cycles, c.cycles);
    EXPECT_EQ(b.cycles, codegen::exchange::endpoint_work_lower_bound(c.transfers, 8));
    EXPECT_EQ(b.tile, c.tile) << c.cycles;
    EXPECT_EQ(b.send_cycles, c.send) << c.cycles;
    EXPECT_EQ(b.receive_cycles, c.receive) << c.cycles;
  }
}

// Scheduled generated phases: every cell against a direct overlap test,
// busy cycles against a per-cycle count, and the summary against the result.
TEST(Raster, AgreesWithDirectRecomputationOnScheduledPhases) {
  using snapshot_gen::Workload;
  // Each workload family is generated on 16 tiles with 40 transfers and a fixed seed, then
  // scheduled.
  for (Workload w : {Workload::Halo, Workload::Broadcast, Workload::Paired, Workload::Mixed}) {
    snapshot_gen::GeneratorOptions o;
    o.tiles = 16;
    o.phases = 1;
    o.transfers = 40;
    o.seed = 3;
    o.workload = w;
    const auto snapshot = snapshot_gen::generate_snapshot(o);
    const auto& problem = snapshot.phases[0];
    const auto result = codegen::exchange::schedule_exchange_problem(o.tiles, problem);
    ASSERT_TRUE(result) << result.error().display();
    const auto pending = codegen::exchange::pending_from_problem(problem, o.tiles);
    ASSERT_TRUE(pending);
    const std::string family(snapshot_gen::workload_name(w));

    const uint32_t h = result->horizon;
    // The three views are the whole phase, tiles 3 to 9 over 700 cycles from a third of the way
    // in, and all tiles over 100 cycles straddling the horizon, reaching past the phase end.
    const std::vector<TimelineView> views = {
        whole_phase_view(*result), {3, 9, h / 3, h / 3 + 700}, {0, 15, h - 50, h + 50}};
    for (const TimelineView& view : views) {
      // Limits of 1, 37 and 1200 buckets give a single bucket, an uneven split, and buckets of one
      // cycle where the view is shorter than the limit.
      for (uint32_t max_buckets : {1u, 37u, 1200u}) {
        const Raster r = build_raster(*result, view, max_buckets);
        // The raster uses at most the bucket limit, covers the whole view, and its last bucket
        // starts inside the view.
        ASSERT_LE(r.buckets, max_buckets);
        ASSERT_GE(r.covered_end(), view.end_cycle);
        ASSERT_LT(r.bucket_start(r.buckets - 1), view.end_cycle);
        for (uint32_t row = 0; row < r.rows; ++row) {
          const uint16_t tile = static_cast<uint16_t>(view.first_tile + row);
          // Covered cycles run to covered_end, so a partial last bucket is counted over its full
          // width.
          std::vector<bool> covered(r.covered_end(), false);
          for (const auto& a : result->activities[tile]) {
            for (uint32_t c = a.start; c < a.end && c < covered.size(); ++c) covered[c] = true;
          }
          for (uint32_t b = 0; b < r.buckets; ++b) {
            const uint64_t lo = r.bucket_start(b), hi = r.bucket_start(b + 1);
            const uint64_t busy = uint64_t(std::count(covered.begin() + std::ptrdiff_t(lo),
                                                      covered.begin() + std::ptrdiff_t(hi), true));
            // The level is the ceiling of 8 * sqrt(busy share), in floating point here.
            const double share = double(busy) / double(r.bucket_cycles);
            // Subtracting 1e-9 keeps an exact square share, such as 1/64, at its own level after
            // floating-point rounding, where it would otherwise land one above.
            ASSERT_EQ(r.level(row, b), uint8_t(std::ceil(kFullLevel * std::sqrt(share) - 1e-9)))
                << family << " tile " << tile << " bucket " << b << " busy " << busy;
            bool send = false, receive = false;
            for (const auto& a : result->activities[tile]) {
              // Empty activities such as [7,7) mark nothing. Any non-Receive kind counts as a
              // send.
              if (a.start < hi && a.end > lo && a.start < a.end) {
                (a.kind == ExchangeActivityKind::Receive ? receive : send) = true;
              }
            }
            // Activity takes precedence over Finished. An empty bucket is Finished only if it
            // starts at or after the tile's horizon, and Idle otherwise.
            const CellState expected = send && receive                     ? Both
                                       : send                              ? Send
                                       : receive                           ? Receive
                                       : lo >= result->tile_horizons[tile] ? Finished
                                                                           : Idle;
            ASSERT_EQ(r.at(row, b), expected) << family << " tile " << tile << " bucket " << b;
          }
        }
      }
    }

    const std::vector<uint64_t> busy = busy_cycles(*result);
    double fractions = 0;
    for (uint16_t t = 0; t < o.tiles; ++t) {
      // This is a per-cycle count over [0, h), which relies on every activity ending by the phase
      // horizon.
      std::vector<bool> cycle(h, false);
      for (const auto& a : result->activities[t]) {
        for (uint32_t c = a.start; c < a.end; ++c) cycle[c] = true;
      }
      EXPECT_EQ(busy[t], uint64_t(std::count(cycle.begin(), cycle.end(), true))) << family << t;
      // The fractions are summed over all tiles with the phase horizon as divisor, matching the
      // summary's mean.
      fractions += double(busy[t]) / h;
    }

    const TimelineSummary s = summarize(*result, problem.transfers.size(), *pending);
    EXPECT_EQ(s.horizon, h);
    EXPECT_EQ(s.transfers, problem.transfers.size());
    // With the real pending transfers, the bound must name a tile and reproduce the scheduler's
    // endpoint lower bound.
    EXPECT_EQ(s.bound.cycles, result->endpoint_lower_bound) << family;
    ASSERT_TRUE(s.bound.tile) << family;
    EXPECT_EQ(std::max(s.bound.send_cycles, s.bound.receive_cycles), s.bound.cycles);
    EXPECT_NEAR(s.mean_busy_fraction, fractions / o.tiles, 1e-12);
    // With 16 tiles, all of which carry transfers, the list is full and starts with a tile ending
    // at the horizon.
    ASSERT_EQ(s.last_tiles.size(), kLastTilesShown) << family;
    EXPECT_EQ(s.last_tiles[0].end, h);
    for (std::size_t i = 0; i < s.last_tiles.size(); ++i) {
      const TileEnd& e = s.last_tiles[i];
      EXPECT_EQ(e.end, result->tile_horizons[e.tile]);
      EXPECT_EQ(e.busy_cycles, busy[e.tile]);
      if (i > 0) {
        const TileEnd& prev = s.last_tiles[i - 1];
        // Ends are in descending order, and equal ends go to the lower tile first.
        EXPECT_TRUE(prev.end > e.end || (prev.end == e.end && prev.tile < e.tile)) << family;
      }
    }
    // No tile left out ends later than the last one listed.
    for (uint16_t t = 0; t < o.tiles; ++t) {
      const bool listed = std::any_of(s.last_tiles.begin(), s.last_tiles.end(),
                                      [t](const TileEnd& e) { return e.tile == t; });
      const TileEnd& last = s.last_tiles.back();
      if (!listed) {
        EXPECT_TRUE(result->tile_horizons[t] < last.end ||
                    (result->tile_horizons[t] == last.end && t > last.tile))
            << family << " tile " << t;
      }
    }
  }
}

}  // namespace
}  // namespace tessel::timeline
