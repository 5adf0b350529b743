#pragma once
// What every strategy reads about one phase, derived once from its converted
// transfers: the receive configuration and the scheduling problem. Both the
// production entry point and the schedule cache build their phases here.
#include <cstdint>
#include <memory>
#include <vector>

#include "codegen/exchange/scheduling_problem.h"

namespace tessel::codegen::exchange {

// Per tile, how many destination entries of the phase name it, and the
// receive pointer preset before the phase runs (the address of its only
// incoming transfer, when it has exactly one with a single destination;
// otherwise 0).
struct ReceiveConfiguration {
  std::vector<uint64_t> incoming_counts;
  std::vector<uint32_t> incoming_bases;
};

// Fails on a destination tile at or above `tile_count`.
LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count);

// The transfers together with what is derived from them. The problem borrows
// the transfers, so the whole is built behind a pointer and never moves.
class PhaseInputs {
 public:
  // Fails as receive_configuration does, before the problem is built.
  static LoweringResult<std::unique_ptr<const PhaseInputs>> build(
      std::vector<PendingTransfer> transfers, uint16_t tile_count);

  PhaseInputs(const PhaseInputs&) = delete;
  PhaseInputs& operator=(const PhaseInputs&) = delete;

  uint16_t tile_count() const { return problem.tile_count; }

  const std::vector<PendingTransfer> transfers;
  const ReceiveConfiguration receive;
  const SchedulingProblem problem;

 private:
  PhaseInputs(std::vector<PendingTransfer> t, ReceiveConfiguration r, uint16_t tiles)
      : transfers(std::move(t)), receive(std::move(r)), problem(transfers, tiles) {}
};

}  // namespace tessel::codegen::exchange
