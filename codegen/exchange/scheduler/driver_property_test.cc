// Property: every phase of any shape the model allows schedules, passes the
// independent validation, and scheduling it again gives identical output.
#include <gtest/gtest.h>

#include <cstdint>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/materialized.h"
#include "codegen/exchange/scheduler/pipeline.h"
#include "codegen/exchange/scheduler/testing.h"
#include "codegen/exchange/validation/validate.h"

namespace tessel::codegen::exchange {
namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  bool chance(uint64_t percent) { return below(100) < percent; }

 private:
  uint64_t s_;
};

// A small pool of buffers per tile makes read/write hazards between
// transfers common.
uint32_t buffer(Rng& rng, uint32_t align) {
  static constexpr uint32_t kBases[] = {0x0,     0x1000,  0x4000,  0x8000, 0x10000,
                                        0x40000, 0x7ff00, 0x80000, 0x90000};
  return (kBases[rng.below(std::size(kBases))] + 8 * uint32_t(rng.below(64))) & ~align;
}

ExchangeScheduleTransfer random_transfer(Rng& rng, uint16_t tiles) {
  ExchangeScheduleTransfer t;
  const uint64_t shape = rng.below(100);
  if (shape < 15 && tiles >= 4) {  // paired
    t.width = ExchangeItemWidth::Paired64;
    const uint16_t pairs = tiles / 2;
    t.source = uint16_t(2 * rng.below(pairs) + rng.below(2));
    t.words = uint32_t(128 + 2 * rng.below(200));
    t.source_addresses = {buffer(rng, 7)};
    const uint64_t dest_pairs = 1 + rng.below(std::min<uint64_t>(3, pairs - 1));
    while (t.destinations.size() < 2 * dest_pairs) {
      const uint16_t p = uint16_t(2 * rng.below(pairs));
      if (p / 2 == t.source / 2) continue;
      bool seen = false;
      for (const auto& d : t.destinations) seen |= d.tile == p;
      if (seen) continue;
      const uint32_t a = buffer(rng, 7);
      t.destinations.push_back({p, a});
      t.destinations.push_back({uint16_t(p + 1), a});
    }
    return t;
  }
  t.width = ExchangeItemWidth::Word32;
  t.source = uint16_t(rng.below(tiles));
  t.words = uint32_t(rng.chance(10) ? 1 + rng.below(4148) : 1 + rng.below(200));
  const uint64_t iterations = rng.chance(15) ? 2 + rng.below(3) : 1;
  for (uint64_t i = 0; i < iterations; ++i) t.source_addresses.push_back(buffer(rng, 3));
  const uint64_t wanted = shape < 60 ? 1 : 2 + rng.below(std::min<uint64_t>(6, tiles));
  const bool loopback = shape >= 90;
  if (loopback && tiles >= 2) t.destinations.push_back({t.source, 0x9c000});
  for (int attempts = 0; t.destinations.size() < wanted && attempts < 50; ++attempts) {
    const uint16_t d = uint16_t(rng.below(tiles));
    bool seen = d == t.source;
    for (const auto& x : t.destinations) seen |= x.tile == d;
    if (!seen) t.destinations.push_back({d, buffer(rng, 3)});
  }
  return t;
}

ExchangeScheduleProblem random_problem(Rng& rng, uint16_t tiles, uint64_t transfers) {
  ExchangeScheduleProblem p{uint32_t(rng.below(1000)), {}};
  while (p.transfers.size() < transfers) {
    ExchangeScheduleTransfer t = random_transfer(rng, tiles);
    ExchangeScheduleProblem one{p.phase, {t}};
    auto ok = pending_from_problem(one, tiles);
    if (!ok || (ok->front().partner && *ok->front().partner >= tiles)) continue;
    if (t.width == ExchangeItemWidth::Paired64) {
      // Some geometries put two paired receive controls in one cycle; such a
      // transfer cannot be assembled at all and is no scheduling case.
      std::vector<uint16_t> receivers;
      for (const auto& d : t.destinations) receivers.push_back(d.tile);
      if (!tessel::exchange::Topology::tarn().paired_multicast(t.source, receivers, t.words / 2)) {
        continue;
      }
    }
    p.transfers.push_back(t);
  }
  return p;
}

TEST(SchedulingProperty, RandomPhasesScheduleValidateAndRepeat) {
  Rng rng(20261211);
  const uint16_t tile_counts[] = {2, 3, 4, 7, 16, 47, 64, 300, 1472};
  int scheduled = 0;
  for (int round = 0; round < 60; ++round) {
    const uint16_t tiles = tile_counts[rng.below(std::size(tile_counts))];
    const uint64_t n = rng.below(round < 40 ? 40 : 400);
    const ExchangeScheduleProblem problem = random_problem(rng, tiles, n);
    auto first = schedule_exchange_problem(tiles, problem);
    if (!first) {
      // A loopback receive landing on its own send start cannot be encoded
      // at any offset; that is the one accepted failure.
      EXPECT_EQ(first.error().display(),
                "exchange schedule is not encodable: unencodable initial send control")
          << "round " << round;
      continue;
    }
    auto valid = validate_exchange_schedule(tiles, problem, *first);
    ASSERT_TRUE(valid) << "round " << round << ": " << valid.error().display();
    auto second = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(second);
    EXPECT_TRUE(identical_output(*first, *second)) << "round " << round;
    EXPECT_GE(first->horizon, first->endpoint_lower_bound);
    EXPECT_LE(first->horizon, first->initial_horizon);
    ++scheduled;
  }
  EXPECT_GT(scheduled, 40);
}

// What a materialised order produced, for comparing two ways of placing it.
struct Placed {
  std::string error;
  uint32_t horizon = 0;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::optional<tessel::exchange::FinishedPhasePrograms> programs;
  bool operator==(const Placed&) const = default;
};

Placed place(const Topology& topology, const PhaseInputs& inputs, std::span<const uint64_t> order,
             bool incremental) {
  auto s = materialize_schedule_order(topology, inputs, order, incremental);
  if (!s) return {s.error().display(), 0, {}, std::nullopt};
  auto programs = s->take_finished_programs();
  return {"", s->horizon, s->activities(inputs.transfers),
          programs ? std::optional(std::move(*programs)) : std::nullopt};
}

// A random phase on one of `tile_counts` with `fewest` transfers or up to
// `range` - 1 more: its converted transfers and its topology.
struct RandomPhase {
  uint16_t tiles = 0;
  LoweringResult<std::vector<PendingTransfer>> pending;
  LoweringResult<Topology> topology;
};

RandomPhase random_phase(Rng& rng, std::span<const uint16_t> tile_counts, uint64_t fewest,
                         uint64_t range) {
  const uint16_t tiles = tile_counts[rng.below(tile_counts.size())];
  const auto problem = random_problem(rng, tiles, fewest + rng.below(range));
  return {tiles, pending_from_problem(problem, tiles), phase_topology(tiles)};
}

// A candidate of the improvement loop stops placing once it cannot end
// before its beat; that must never lose a winner. Over random phases and
// orders, a candidate is kept exactly when the full schedule of its order
// succeeds and ends before the beat, and it is then that schedule. Few tiles
// and many transfers load single receivers, where the receives still to come
// decide the outcome long before the horizon reaches the beat. The full
// schedule, placed first, routes every transfer, so the candidate also reads
// the bound from the routes of the transfers it has still to place, which
// can stop it before it places any.
TEST(SchedulingProperty, CandidatesStopOnlyWhenTheyCannotWin) {
  Rng rng(20261214);
  const uint16_t tile_counts[] = {2, 3, 4, 7, 16, 64};
  int kept = 0, stopped_early = 0, stopped_at_once = 0;
  for (int round = 0; round < 40; ++round) {
    const auto [tiles, pending, topology] = random_phase(rng, tile_counts, 2, 60);
    ASSERT_TRUE(pending) << pending.error().display();
    ASSERT_TRUE(topology);
    const auto inputs = testing::phase_inputs(*pending, tiles);
    auto next = [&] { return rng.next(); };
    for (int order_round = 0; order_round < 3; ++order_round) {
      const auto order = testing::random_topological_order(inputs->problem, next);
      const Placed full = place(*topology, *inputs, order, false);
      const uint32_t h = full.horizon;
      for (const uint32_t beat : {h / 2, h - h / 8, h, h + 1, h + h / 8 + 1, 2 * h + 1}) {
        const uint64_t before = scheduling_counters().placements;
        auto candidate = materialize_improvement(*topology, *inputs, order, beat);
        const uint64_t placed = scheduling_counters().placements - before;
        const std::string where = "round " + std::to_string(round) + " order " +
                                  std::to_string(order_round) + " beat " + std::to_string(beat);
        const bool wins = full.error.empty() && h < beat;
        ASSERT_EQ(candidate.has_value(), wins) << where << " horizon " << h << " " << full.error;
        if (!candidate) {
          stopped_early += full.error.empty() && placed < order.size();
          stopped_at_once += full.error.empty() && placed == 0;
          continue;
        }
        ++kept;
        auto programs = candidate->take_finished_programs();
        const Placed got{"", candidate->horizon, candidate->activities(inputs->transfers),
                         programs ? std::optional(std::move(*programs)) : std::nullopt};
        ASSERT_EQ(got, full) << where;
      }
    }
  }
  EXPECT_GT(kept, 100);
  EXPECT_GT(stopped_early, 50);
  EXPECT_GT(stopped_at_once, 20);
}

}  // namespace
}  // namespace tessel::codegen::exchange
