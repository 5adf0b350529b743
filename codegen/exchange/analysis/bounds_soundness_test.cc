// No schedule that passes the independent validation ends below the phase's
// bound: not the production schedule, not any candidate order the
// improvement step materialises, and, for phases of at most seven
// transfers, not any topological order of the transfers at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "codegen/exchange/analysis/bounds.h"
#include "codegen/exchange/analysis/critical_chain.h"
#include "codegen/exchange/analysis/testing.h"
#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/greedy.h"
#include "codegen/exchange/scheduler/improve.h"
#include "codegen/exchange/scheduler/order/matching_waves.h"
#include "codegen/exchange/scheduler/order/repair.h"
#include "codegen/exchange/scheduler/pipeline.h"
#include "codegen/exchange/validation/validate.h"
#include "tools/common/snapshot_input.h"
#include "tools/exchange_snapshot_gen/generator.h"

namespace tessel::codegen::exchange::analysis {
namespace {

// What the checks saw, for the tightness figures printed at the end.
struct Tally {
  uint64_t phases = 0;
  uint64_t schedules = 0;
  uint64_t hazard_sets_bound = 0;  // phases whose hazard bound exceeds the endpoint bound
  uint64_t exhaustive = 0;         // phases whose every order was tried
  uint64_t exhaustive_at_bound = 0;
  double worst_best_ratio = 1;  // the largest (best order's horizon / bound)
  double ratio_sum = 0;
};
Tally& tally() {
  static Tally t;
  return t;
}

// A phase with the inputs its schedules are built from.
class Case {
 public:
  static std::optional<Case> of(uint16_t tiles, const ExchangeScheduleProblem& problem) {
    auto converted = convert_phase(tiles, problem);
    if (!converted || !check_paired_partners(problem.phase, converted->transfers, tiles)) {
      return std::nullopt;
    }
    Case c(tiles, problem, std::move(converted->topology), converted->transfers);
    return c;
  }

  const PhaseInputs& inputs() const { return *inputs_; }
  const Topology& topology() const { return topology_; }
  uint64_t bound() const { return bounds_.phase(); }
  const PhaseBounds& bounds() const { return bounds_; }

  // The order materialised, lowered as the driver lowers a schedule and
  // validated independently; its horizon, or none when it does not build.
  std::optional<uint32_t> checked_horizon(std::span<const uint64_t> order) const {
    auto inputs = *PhaseInputs::build(transfers_, tiles_);
    auto schedule = materialize_schedule_order(topology_, *inputs, order, false);
    if (!schedule) schedule = materialize_schedule_order(topology_, *inputs, order, true);
    if (!schedule) return std::nullopt;
    OptimizedPhase optimized{std::move(inputs), ScheduledPending{std::move(*schedule)}};
    const auto lowered = finish_exchange_run(problem_.phase, std::move(optimized));
    if (!lowered) {
      ADD_FAILURE() << "lowering failed: " << lowered.error().display();
      return std::nullopt;
    }
    const auto valid = validate_exchange_schedule(tiles_, problem_, *lowered);
    EXPECT_TRUE(valid) << valid.error().display();
    if (!valid) return std::nullopt;
    EXPECT_GE(lowered->horizon, bound()) << "phase " << problem_.phase;
    ++tally().schedules;
    return lowered->horizon;
  }

 private:
  Case(uint16_t tiles, const ExchangeScheduleProblem& problem, Topology topology,
       std::vector<PendingTransfer> transfers)
      : tiles_(tiles),
        problem_(problem),
        topology_(std::move(topology)),
        transfers_(std::move(transfers)),
        inputs_(*PhaseInputs::build(transfers_, tiles)),
        bounds_(*phase_bounds(topology_, *inputs_)) {}

  uint16_t tiles_;
  ExchangeScheduleProblem problem_;
  Topology topology_;
  std::vector<PendingTransfer> transfers_;
  std::shared_ptr<const PhaseInputs> inputs_;
  PhaseBounds bounds_;
};

// The improvement step's neighbourhood of a schedule's critical chain: the
// chain widened, on every tile, by sqrt(m) places of that tile's sequence.
std::vector<bool> neighborhood(const SchedulingProblem& problem,
                               const MaterializedSchedule& schedule) {
  std::vector<bool> marked(problem.transfers.size(), false);
  std::vector<bool> critical(problem.transfers.size(), false);
  for (const uint64_t t : critical_chain(schedule)) critical[t] = marked[t] = true;
  std::vector<std::vector<uint64_t>> sequences(problem.tile_count);
  for (const uint64_t t : schedule.order) {
    for_each_tile(problem.transfers[t], [&](uint16_t tile) { sequences[tile].push_back(t); });
  }
  for (const auto& seq : sequences) {
    const uint64_t r = order::integer_sqrt(seq.size());
    for (uint64_t i = 0; i < seq.size(); ++i) {
      if (!critical[seq[i]]) continue;
      for (uint64_t j = i > r ? i - r : 0; j < std::min<uint64_t>(seq.size(), i + r + 1); ++j) {
        marked[seq[j]] = true;
      }
    }
  }
  return marked;
}

// The improvement step followed candidate by candidate, each candidate
// materialised in full and checked; it must end where production ends.
void check_candidates(const Case& c, const ScheduledPending& production) {
  const PhaseInputs& inputs = c.inputs();
  const SchedulingProblem& problem = inputs.problem;
  auto greedy = materialize_greedy_schedule(c.topology(), inputs);
  ASSERT_TRUE(greedy);
  c.checked_horizon(greedy->order);
  MaterializedSchedule current = std::move(*greedy);
  if (auto waves = order::point_to_point_matching_wave_order(problem, current.order)) {
    c.checked_horizon(*waves);
    auto candidate = materialize_schedule_order(c.topology(), inputs, *waves, false);
    if (candidate && candidate->horizon < current.horizon) current = std::move(*candidate);
  }
  while (problem.transfers.size() >= 2) {
    const std::vector<bool> marked = neighborhood(problem, current);
    if (std::count(marked.begin(), marked.end(), true) < 2) break;
    const auto repaired = order::repair_order(problem, current.order, marked);
    if (repaired == current.order) break;
    auto candidate = materialize_schedule_order(c.topology(), inputs, repaired, false);
    if (!candidate) break;
    c.checked_horizon(repaired);
    if (candidate->horizon >= current.horizon) break;
    current = std::move(*candidate);
  }
  EXPECT_EQ(current.order, production.schedule.order);
  EXPECT_EQ(current.horizon, production.schedule.horizon);
}

// Every topological order of a phase of at most seven transfers.
void check_every_order(const Case& c) {
  const SchedulingProblem& problem = c.inputs().problem;
  const uint64_t n = problem.transfers.size();
  std::vector<uint64_t> order, waiting(n);
  for (uint64_t t = 0; t < n; ++t) waiting[t] = problem.predecessors[t].size();
  std::vector<bool> used(n, false);
  std::optional<uint32_t> best;
  const auto walk = [&](auto&& self) -> void {
    if (order.size() == n) {
      if (const auto h = c.checked_horizon(order)) best = std::min(best.value_or(*h), *h);
      return;
    }
    for (uint64_t t = 0; t < n; ++t) {
      if (used[t] || waiting[t] != 0) continue;
      used[t] = true;
      order.push_back(t);
      for (const uint64_t s : problem.successors[t]) --waiting[s];
      self(self);
      for (const uint64_t s : problem.successors[t]) ++waiting[s];
      order.pop_back();
      used[t] = false;
    }
  };
  walk(walk);
  if (!best || c.bound() == 0) return;
  Tally& t = tally();
  ++t.exhaustive;
  if (*best == c.bound()) ++t.exhaustive_at_bound;
  const double ratio = static_cast<double>(*best) / static_cast<double>(c.bound());
  t.worst_best_ratio = std::max(t.worst_best_ratio, ratio);
  t.ratio_sum += ratio;
}

void check_phase(uint16_t tiles, const ExchangeScheduleProblem& problem) {
  const auto c = Case::of(tiles, problem);
  if (!c) return;
  const auto production = optimize_pending_schedule(c->topology(), c->inputs());
  if (!production) return;  // no encodable schedule: nothing to bound
  SCOPED_TRACE(::testing::Message() << "phase " << problem.phase << ", "
                                  << problem.transfers.size() << " transfers");
  ++tally().phases;
  if (c->bounds().hazard.cycles > c->bounds().endpoint) ++tally().hazard_sets_bound;
  // The production schedule, as the benchmark gets it.
  const auto lowered = schedule_exchange_problem(tiles, problem);
  ASSERT_TRUE(lowered);
  ASSERT_TRUE(validate_exchange_schedule(tiles, problem, *lowered));
  EXPECT_GE(lowered->horizon, c->bound());
  EXPECT_EQ(lowered->horizon, production->schedule.horizon);
  check_candidates(*c, *production);
  if (problem.transfers.size() <= 7) check_every_order(*c);

  // The explanation of the production schedule accounts for its horizon,
  // and its replay finds every offset of the schedule placed without checks.
  const auto e = explain_critical_chain(c->topology(), c->inputs(), production->schedule);
  ASSERT_TRUE(e);
  const ChainSummary& m = e->summary;
  EXPECT_EQ(m.transferring + m.endpoints + m.hazards + m.encoding + m.idle, e->horizon);
  const auto plain = materialize_schedule_order(c->topology(), c->inputs(),
                                                production->schedule.order, false);
  if (!plain) return;
  std::vector<uint64_t> all(problem.transfers.size());
  for (uint64_t t = 0; t < all.size(); ++t) all[t] = t;
  const auto whys = explain_placements(c->topology(), c->inputs(), *plain, all);
  ASSERT_TRUE(whys);
  for (const PlacementWhy& w : *whys) {
    EXPECT_EQ(w.replayed, w.offset) << "transfer " << w.transfer;
  }
}

TEST(BoundSoundness, EveryGeneratorFamily) {
  using snapshot_gen::Workload;
  for (const Workload w : {Workload::Halo, Workload::AllToAll, Workload::Broadcast,
                           Workload::Reduce, Workload::Repeat, Workload::Paired, Workload::Mixed}) {
    for (const auto& [tiles, transfers, seed] :
         {std::tuple<uint16_t, uint32_t, uint64_t>{8, 6, 1}, {8, 7, 2}, {16, 60, 3}, {64, 200, 4}}) {
      snapshot_gen::GeneratorOptions o;
      o.tiles = tiles;
      o.phases = 2;
      o.transfers = transfers;
      o.seed = seed;
      o.workload = w;
      SCOPED_TRACE(::testing::Message() << snapshot_gen::workload_name(w) << " tiles " << tiles
                                      << " seed " << seed);
      const auto snapshot = snapshot_gen::generate_snapshot(o);
      for (const auto& phase : snapshot.phases) check_phase(snapshot.tile_count, phase);
    }
  }
}

TEST(BoundSoundness, TheBundledExamples) {
  for (const auto& entry : std::filesystem::directory_iterator(TESSEL_EXAMPLES)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto snapshot = tools::read_validated_snapshot(entry.path().string());
    ASSERT_TRUE(snapshot);
    for (const auto& phase : snapshot->phases) check_phase(snapshot->tile_count, phase);
  }
}

TEST(BoundSoundness, RandomSmallPhases) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 120; ++round) {
    const uint16_t tiles = 4 + rng() % 8;
    ExchangeScheduleProblem problem{static_cast<uint32_t>(round),
                                    testing::random_transfers(rng, tiles, 2 + rng() % 6)};
    check_phase(tiles, problem);
  }
}

// Runs last (tests run in the order written): the figures of the whole run.
TEST(BoundSoundness, Tightness) {
  const Tally& t = tally();
  std::printf(
      "%llu phases, %llu schedules checked; the hazard bound is the larger in %llu phases\n"
      "%llu phases tried in every order: the best order reaches the bound in %llu, "
      "mean best / bound %.3f, worst %.3f\n",
      static_cast<unsigned long long>(t.phases), static_cast<unsigned long long>(t.schedules),
      static_cast<unsigned long long>(t.hazard_sets_bound),
      static_cast<unsigned long long>(t.exhaustive),
      static_cast<unsigned long long>(t.exhaustive_at_bound),
      t.exhaustive ? t.ratio_sum / static_cast<double>(t.exhaustive) : 0.0, t.worst_best_ratio);
}

}  // namespace
}  // namespace tessel::codegen::exchange::analysis
