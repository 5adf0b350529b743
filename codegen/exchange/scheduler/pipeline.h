#pragma once
// The steps of one phase from its problem to its lowered programs, shared by
// the production entry point (driver.h) and the schedule cache: conversion,
// optimisation of the converted transfers, and the finish that lowers the
// chosen schedule.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codegen/exchange/scheduler/improve.h"
#include "codegen/exchange/model/model.h"
#include "codegen/exchange/scheduler/phase_inputs.h"

namespace tessel::codegen::exchange {

// The phase's topology: the first tile_count entries of the built-in table.
LoweringResult<Topology> phase_topology(uint16_t tile_count);

struct ConvertedPhase {
  Topology topology;
  std::vector<PendingTransfer> transfers;
};

// The topology, then every transfer checked and converted in index order.
LoweringResult<ConvertedPhase> convert_phase(uint16_t tile_count,
                                             const ExchangeScheduleProblem& problem);

// A paired transfer whose partner tile lies outside the phase (the last tile
// of an odd tile count) cannot be scheduled: per-tile state has no entry for
// its partner. The first such transfer, in index order, is reported.
LoweringResult<void> check_paired_partners(uint32_t phase,
                                           std::span<const PendingTransfer> transfers,
                                           uint16_t tile_count);

// A schedule together with the inputs it was built for (the cache rewrites
// the problem from their transfers).
struct OptimizedPhase {
  std::unique_ptr<const PhaseInputs> inputs;
  ScheduledPending scheduled;
};

LoweringResult<OptimizedPhase> optimize_phase(const Topology& topology,
                                              std::vector<PendingTransfer> transfers,
                                              uint16_t tile_count);

// Lowers the chosen schedule into per-tile programs and records.
LoweringResult<PhysicalExchangePhase> finish_exchange_run(uint32_t phase,
                                                          OptimizedPhase&& optimized);

}  // namespace tessel::codegen::exchange
