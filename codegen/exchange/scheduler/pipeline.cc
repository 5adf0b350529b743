/*
 * Carries one phase from its problem to lowered per-tile programs. convert_phase builds the
 * topology and the converted transfers that optimize_phase takes. optimize_phase derives the phase
 * inputs and searches for a schedule. finish_exchange_run consumes the resulting OptimizedPhase.
 * The inputs travel with the schedule because the finish reads their transfers, receive bases and
 * tile count.
 */
#include "codegen/exchange/scheduler/pipeline.h"

#include "support/result.h"

namespace tessel::codegen::exchange {

LoweringResult<Topology> phase_topology(uint16_t tile_count) {
  // The count is checked first, so tarn_prefix is only reached with a count that check_tile_count
  // accepts.
  TESSEL_TRY(check_tile_count(tile_count));
  return TESSEL_TRY(Topology::tarn_prefix(tile_count));
}

LoweringResult<ConvertedPhase> convert_phase(uint16_t tile_count,
                                             const ExchangeScheduleProblem& problem) {
  auto topology = TESSEL_TRY(phase_topology(tile_count));
  // Transfers are converted only after the topology is built; a topology failure returns before
  // any transfer is read.
  auto transfers = TESSEL_TRY(pending_from_problem(problem, tile_count));
  return ConvertedPhase{std::move(topology), std::move(transfers)};
}

LoweringResult<void> check_paired_partners(uint32_t phase,
                                           std::span<const PendingTransfer> transfers,
                                           uint16_t tile_count) {
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto& partner = transfers[i].partner;
    if (partner && *partner >= tile_count) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("phase {} transfer {} has paired partner tile {} outside 0..{}", phase, i,
                      *partner, tile_count)));
    }
  }
  return {};
}

LoweringResult<OptimizedPhase> optimize_phase(const Topology& topology,
                                              std::vector<PendingTransfer> transfers,
                                              uint16_t tile_count) {
  auto inputs = TESSEL_TRY(PhaseInputs::build(std::move(transfers), tile_count));
  // The inputs stay behind their pointer while the schedule is built from them by reference, and
  // moving the pointer into OptimizedPhase below keeps that object where it is.
  auto scheduled = TESSEL_TRY(optimize_pending_schedule(topology, *inputs));
  inputs->reaches.release();  // nothing is placed after the optimisation
  return OptimizedPhase{std::move(inputs), std::move(scheduled)};
}

LoweringResult<PhysicalExchangePhase> finish_exchange_run(uint32_t phase,
                                                          OptimizedPhase&& optimized) {
  ScheduledPending& scheduled = optimized.scheduled;
  auto finished = TESSEL_TRY(scheduled.schedule.take_finished_programs());
  // The lowered rows must end at the horizon the search computed; any difference is reported as an
  // invariant error instead of lowering the phase.
  if (finished.horizon != scheduled.schedule.horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase,
                    finished.horizon, scheduled.schedule.horizon)));
  }
  const uint16_t tile_count = optimized.inputs->tile_count();
  PhysicalExchangePhase out;
  out.active.resize(tile_count);
  out.programs.resize(tile_count);
  for (uint16_t t = 0; t < tile_count; ++t) {
    auto& program = finished.programs[t];
    out.active[t] = program.has_value();
    // A tile without a program is marked inactive and gets only kReturnWord. For example, four
    // tiles with programs for 0 and 2 give active {true, false, true, false}.
    out.programs[t] =
        program ? std::move(*program) : std::vector<uint32_t>{tessel::exchange::kReturnWord};
  }
  out.incoming_bases = optimized.inputs->receive.incoming_bases;
  out.tile_horizons = std::move(finished.tile_horizons);
  out.activities = scheduled.schedule.activities(optimized.inputs->transfers);
  // One entry per tile, left empty here.
  out.repeat_patches.resize(tile_count);
  out.phase = phase;
  out.horizon = scheduled.schedule.horizon;
  out.neighborhood_improvements = scheduled.neighborhood_improvements;
  out.initial_horizon = scheduled.initial_horizon;
  out.endpoint_lower_bound = scheduled.endpoint_lower_bound;
  out.reused = scheduled.label == kLabelReused;
  return out;
}

}  // namespace tessel::codegen::exchange
