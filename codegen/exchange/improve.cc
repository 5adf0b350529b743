/*
 * Builds and then improves a schedule for one phase's pending transfers. optimize_pending_schedule
 * first materializes a greedy schedule. When its trial fails with an error that
 * is_sendpicp_alignment accepts, it retries once with the flag set to true.
 * improve_pending_schedule then tries a matching-wave order and repeatedly repairs the order
 * around the critical chain. It keeps a candidate only when its horizon is strictly lower. The
 * label records which step produced the kept schedule, and neighborhood_improvements counts the
 * accepted repairs.
 */
#include "codegen/exchange/improve.h"

#include <chrono>

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/order/matching_waves.h"
#include "codegen/exchange/order/repair.h"
#include "support/events.h"

namespace tessel::codegen::exchange {

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 const ReceiveInputs& receive) {
  {
    // The first attempt passes false and the retry passes true; the events describe the retry as
    // incremental instruction-alignment validation.
    auto greedy = materialize_greedy_schedule_impl(topology, problem, receive, false);
    if (!greedy) return greedy;
    // A passing trial returns the greedy schedule. Any failure other than the alignment kind is
    // wrapped and returned without a retry.
    auto trial = greedy->finish_trial();
    if (trial) return greedy;
    if (!trial.error().is_sendpicp_alignment()) {
      return std::unexpected(ExchangeLoweringError(trial.error()));
    }
  }  // the first schedule is dropped before the retry
  // Only a PicPair alignment problem is worth the slower incremental checks.
  const uint64_t transfers = problem.transfers.size();
  TESSEL_EVENT("tessel_codegen::exchange",
               "retrying exchange schedule with incremental instruction-alignment validation",
               ("transfers", transfers));
  // The retry's result is returned whether it succeeded or not; both outcomes are logged with the
  // elapsed milliseconds.
  const auto started = std::chrono::steady_clock::now();
  auto retry = materialize_greedy_schedule_impl(topology, problem, receive, true);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  TESSEL_EVENT("tessel_codegen::exchange", "finished incremental instruction-alignment validation",
               ("transfers", transfers), ("elapsed_ms", elapsed_ms),
               ("success", retry.has_value()));
  return retry;
}

LoweringResult<ScheduledPending> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveInputs& receive, uint16_t tile_count) {
  const SchedulingProblem problem(transfers, tile_count);
  auto greedy = materialize_greedy_schedule(topology, problem, receive);
  if (!greedy) return std::unexpected(std::move(greedy).error());
  return improve_pending_schedule(topology, problem, receive, std::move(*greedy));
}

namespace {

// The transfers of the chain that decides the current horizon, followed back
// through placement predecessors from the latest finishing transfer.
std::vector<bool> critical_chain(const MaterializedSchedule& schedule) {
  const std::size_t n = schedule.placements.size();
  std::vector<bool> critical(n, false);
  std::optional<uint64_t> latest;
  for (uint64_t t = 0; t < n; ++t) {
    const auto& p = schedule.placements[t];
    // Ties go to the highest index, because of >=: with finishes 7, 9, 9 at indices 0, 1, 2,
    // latest becomes 2.
    if (p && (!latest || p->finish >= schedule.placements[*latest]->finish)) latest = t;
  }
  std::optional<uint64_t> t = latest;
  // The walk stops at an already-marked transfer, so a predecessor cycle cannot loop forever. It
  // also stops at an unplaced transfer or one without a predecessor.
  while (t && !critical[*t]) {
    critical[*t] = true;
    const auto& p = schedule.placements[*t];
    if (!p || !p->predecessor) break;
    t = p->predecessor;
  }
  return critical;
}

// The critical transfers widened, on every tile they occupy, by a window of
// sqrt(m) positions of that tile's sequence in the current order.
std::vector<bool> neighborhood_of(const SchedulingProblem& problem,
                                  const MaterializedSchedule& schedule,
                                  const std::vector<bool>& critical) {
  std::vector<std::vector<uint64_t>> sequences(problem.tile_count);
  // Each tile's sequence lists the transfers that touch it, in the schedule's current order.
  for (uint64_t t : schedule.order) {
    for_each_tile(problem.transfers[t], [&](uint16_t tile) { sequences[tile].push_back(t); });
  }
  std::vector<bool> neighborhood = critical;
  for (const auto& seq : sequences) {
    const uint64_t m = seq.size();
    if (m == 0) continue;
    const uint64_t r = order::integer_sqrt(m);
    for (uint64_t i = 0; i < m; ++i) {
      if (!critical[seq[i]]) continue;
      // For m = 9 and r = 3, a critical transfer at position 1 marks positions 0 to 4, with lo
      // clamped to 0. One at position 8 marks 5 to 8, with hi clamped to m - 1.
      const uint64_t lo = i > r ? i - r : 0;
      const uint64_t hi = std::min(m - 1, i + r);
      for (uint64_t j = lo; j <= hi; ++j) neighborhood[seq[j]] = true;
    }
  }
  return neighborhood;
}

}  // namespace

ScheduledPending improve_pending_schedule(const Topology& topology,
                                          const SchedulingProblem& problem,
                                          const ReceiveInputs& receive,
                                          MaterializedSchedule schedule) {
  const uint64_t n = problem.transfers.size();
  // The label starts as kLabelFullDuplex and both counters start at 0; initial_horizon keeps the
  // greedy horizon before any improvement.
  ScheduledPending result{std::move(schedule), kLabelFullDuplex, 0, 0,
                          endpoint_work_lower_bound(problem.transfers, problem.tile_count)};
  result.initial_horizon = result.schedule.horizon;

  // The wave order is optional. A candidate that fails to materialize, or is not strictly shorter,
  // is ignored without an error.
  if (auto waves = order::point_to_point_matching_wave_order(problem, result.schedule.order)) {
    auto candidate = materialize_schedule_order(topology, problem, receive, *waves, false);
    if (candidate && candidate->horizon < result.schedule.horizon) {
      result.schedule = std::move(*candidate);
      result.label = kLabelMatchingWaves;
    }
  }

  // With fewer than two transfers there is nothing to reorder.
  if (n < 2) return result;
  while (true) {
    const std::vector<bool> critical = critical_chain(result.schedule);
    const std::vector<bool> neighborhood = neighborhood_of(problem, result.schedule, critical);
    // The loop ends when the neighborhood has fewer than two transfers, when repair returns the
    // same order, or when the candidate fails or does not lower the horizon. Every accepted round
    // lowers the horizon strictly.
    if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) break;
    std::vector<uint64_t> repaired =
        order::repair_order(problem, result.schedule.order, neighborhood);
    if (repaired == result.schedule.order) break;
    auto candidate = materialize_schedule_order(topology, problem, receive, repaired, false);
    if (!candidate || candidate->horizon >= result.schedule.horizon) break;
    result.schedule = std::move(*candidate);
    ++result.neighborhood_improvements;
    result.label = kLabelCriticalNeighborhood;
  }
  return result;
}

}  // namespace tessel::codegen::exchange
