#pragma once
// Lower bounds on the horizon of every schedule of a phase that the
// scheduler can build: the endpoint bound (the busiest direction of the
// busiest tile) and the hazard-chain bound (the longest chain of
// memory-hazard dependencies, each transfer counted with the cycles the
// timing model and the memory rule force between its offset and the earliest
// offset of a dependant). docs/bounds.md derives the second and lists what it
// rests on. Both are computed from the phase alone, never from a schedule.
#include <cstdint>
#include <span>
#include <vector>

#include "codegen/exchange/analysis/transfer_timing.h"

namespace tessel::codegen::exchange::analysis {

// One transfer of the hazard chain: the earliest offset any schedule can
// give it, and the cycles from there until the next transfer of the chain
// may start (for the last one, until the tiles it occupies are free).
struct ChainStep {
  uint64_t transfer = 0;
  uint64_t earliest = 0;
  uint64_t cycles = 0;
  friend bool operator==(const ChainStep&, const ChainStep&) = default;
};

struct HazardChainBound {
  uint64_t cycles = 0;          // 0 for a phase without transfers
  std::vector<ChainStep> chain;  // a longest chain, first to last
};

// The cycles by which a dependant `b` of `a` starts after `a` at least, in
// every schedule: `a`'s finish (the dependant is not placed before it), or
// more where the memory rule keeps `b`'s write from starting before `a`'s
// read of the same memory element has ended, or `b`'s read before `a`'s
// write has.
uint64_t dependency_cycles(const PendingTransfer& a, const RelativeTiming& ta,
                           const PendingTransfer& b, const RelativeTiming& tb);

// `timings` are the phase's, from relative_timings.
HazardChainBound hazard_chain_bound(const SchedulingProblem& problem,
                                    std::span<const RelativeTiming> timings);

struct PhaseBounds {
  uint32_t endpoint = 0;  // endpoint_work_lower_bound, as the result line reports it
  HazardChainBound hazard;
  // The larger of the two: no schedule of the phase ends earlier.
  uint64_t phase() const { return hazard.cycles > endpoint ? hazard.cycles : endpoint; }
};

// Fails where routing a transfer fails (no schedule of the phase exists).
LoweringResult<PhaseBounds> phase_bounds(const Topology& topology, const PhaseInputs& inputs);

}  // namespace tessel::codegen::exchange::analysis
