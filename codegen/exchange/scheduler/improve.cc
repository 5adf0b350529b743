/*
 * Improves a phase's greedy schedule by reordering its transfers and re-materializing them.
 * optimize_pending_schedule builds the greedy schedule and hands it to improve_pending_schedule.
 * That function first tries a point-to-point matching-wave order. It then repeats a step: trace
 * the critical chain behind the horizon, widen it into a per-tile neighborhood, repair the order
 * inside that neighborhood and materialize the result. Each candidate is given the current
 * horizon, and the loop ends when no candidate comes back or the order stops changing. The
 * result's label names the step that produced the kept schedule.
 */
#include "codegen/exchange/scheduler/improve.h"

#include <limits>
#include <optional>

#include "codegen/exchange/scheduler/greedy.h"
#include "codegen/exchange/scheduler/order/matching_waves.h"
#include "codegen/exchange/scheduler/order/repair.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

LoweringResult<ScheduledPending> optimize_pending_schedule(const Topology& topology,
                                                           const PhaseInputs& inputs) {
  // A failure of the greedy schedule is returned here, and improvement does not run.
  auto greedy = TESSEL_TRY(materialize_greedy_schedule(topology, inputs));
  return improve_pending_schedule(topology, inputs, std::move(greedy));
}

namespace {

// The transfers of the chain that decides the current horizon, followed back
// through placement predecessors from the latest finishing transfer.
std::vector<bool> critical_chain(const MaterializedSchedule& schedule, uint64_t transfer_count) {
  constexpr uint64_t kUnplaced = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> position(transfer_count, kUnplaced);
  std::optional<uint64_t> latest;  // the highest index among the latest finishing
  uint32_t latest_finish = 0;
  for (uint64_t i = 0; i < schedule.order.size(); ++i) {
    const uint64_t t = schedule.order[i];
    position[t] = i;
    const uint32_t finish = schedule.placements[i].finish;
    // Ties on finish go to the higher transfer index. For example, if transfers 3 and 5 both
    // finish at cycle 10, the chain starts from 5.
    if (!latest || finish > latest_finish || (finish == latest_finish && t > *latest)) {
      latest = t;
      latest_finish = finish;
    }
  }
  std::vector<bool> critical(transfer_count, false);
  std::optional<uint64_t> t = latest;
  // The walk stops at the first transfer that is already marked, so a predecessor link that leads
  // back into the chain cannot loop. A transfer with no position is marked and then ends the walk.
  while (t && !critical[*t]) {
    critical[*t] = true;
    if (position[*t] == kUnplaced) break;
    t = schedule.placements[position[*t]].predecessor;
  }
  return critical;
}

// The critical transfers widened, on every tile they occupy, by a window of
// sqrt(m) positions of that tile's sequence in the current order.
std::vector<bool> neighborhood_of(const SchedulingProblem& problem,
                                  const MaterializedSchedule& schedule,
                                  const std::vector<bool>& critical) {
  std::vector<std::vector<uint64_t>> sequences(problem.tile_count);
  for (uint64_t t : schedule.order) {
    for_each_tile(problem.transfers[t], [&](uint16_t tile) { sequences[tile].push_back(t); });
  }
  std::vector<bool> neighborhood = critical;
  for (const auto& seq : sequences) {
    const uint64_t m = seq.size();
    if (m == 0) continue;
    // Example: m = 10 gives r = 3. A critical transfer at i = 2 marks positions 0..5. One at i = 4
    // then starts at the old end, 6, and marks 6 and 7.
    const uint64_t r = order::integer_sqrt(m);
    // Windows of nearby critical transfers overlap: each position is marked
    // once, from where the previous window ended.
    uint64_t marked = 0;  // positions below this are marked
    for (uint64_t i = 0; i < m; ++i) {
      if (!critical[seq[i]]) continue;
      const uint64_t lo = std::max(marked, i > r ? i - r : 0);
      const uint64_t end = std::min(m, i + r + 1);
      for (uint64_t j = lo; j < end; ++j) neighborhood[seq[j]] = true;
      marked = std::max(marked, end);
    }
  }
  return neighborhood;
}

}  // namespace

ScheduledPending improve_pending_schedule(const Topology& topology, const PhaseInputs& inputs,
                                          MaterializedSchedule schedule) {
  const SchedulingProblem& problem = inputs.problem;
  const uint64_t n = problem.transfers.size();
  ScheduledPending result{std::move(schedule), kLabelFullDuplex, 0, 0,
                          endpoint_work_lower_bound(problem.transfers, problem.tile_count)};
  result.initial_horizon = result.schedule.horizon;

  // Only an order that comes back is tried, and its candidate replaces the schedule only when
  // materialization yields one.
  if (auto waves = order::point_to_point_matching_wave_order(problem, result.schedule.order)) {
    auto candidate = materialize_improvement(topology, inputs, *waves, result.schedule.horizon);
    if (candidate) {
      result.schedule = std::move(*candidate);
      result.label = kLabelMatchingWaves;
    }
  }

  // With fewer than two transfers there is no order to rearrange.
  if (n < 2) return result;
  while (true) {
    const std::vector<bool> critical = critical_chain(result.schedule, n);
    const std::vector<bool> neighborhood = neighborhood_of(problem, result.schedule, critical);
    // A neighborhood of fewer than two transfers leaves repair nothing to swap.
    if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) break;
    std::vector<uint64_t> repaired =
        order::repair_order(problem, result.schedule.order, neighborhood);
    // An unchanged order would materialize the same schedule, so the search has reached a fixed
    // point.
    if (repaired == result.schedule.order) break;
    auto candidate = materialize_improvement(topology, inputs, repaired, result.schedule.horizon);
    if (!candidate) break;
    result.schedule = std::move(*candidate);
    ++result.neighborhood_improvements;
    result.label = kLabelCriticalNeighborhood;
  }
  return result;
}

}  // namespace tessel::codegen::exchange
