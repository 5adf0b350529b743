#pragma once
// Fixtures shared by the scheduler's tests: pending transfers built directly
// (without the problem conversion) and the inputs of a phase made of them.
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codegen/exchange/scheduler/phase_inputs.h"

namespace tessel::codegen::exchange::testing {

// A paired transfer's partner is its source's neighbour in the built-in table.
inline PendingTransfer pending_transfer(uint16_t source, std::vector<uint32_t> source_addresses,
                                        std::vector<PendingDestination> destinations,
                                        uint32_t words,
                                        ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer p;
  p.source = source;
  p.source_addresses = std::move(source_addresses);
  p.destinations = std::move(destinations);
  p.words = words;
  p.width = width;
  if (width == ExchangeItemWidth::Paired64) p.partner = source ^ 1;
  p.refresh_source_elements();
  return p;
}

// The inputs of a phase of these transfers; a fixture naming a tile outside
// the phase is a fault of the test itself.
inline std::unique_ptr<const PhaseInputs> phase_inputs(std::vector<PendingTransfer> transfers,
                                                       uint16_t tiles) {
  auto inputs = PhaseInputs::build(std::move(transfers), tiles);
  if (!inputs) throw std::invalid_argument(inputs.error().display());
  return std::move(*inputs);
}

// A random topological order of the problem's transfers: each step takes
// one of the ready transfers at random (`rng() % count`).
template <class Rng>
std::vector<uint64_t> random_topological_order(const SchedulingProblem& problem, Rng& rng) {
  const uint64_t n = problem.transfers.size();
  std::vector<uint64_t> order;
  std::vector<uint64_t> waiting(n);
  std::vector<uint64_t> ready;
  for (uint64_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push_back(t);
  }
  while (!ready.empty()) {
    std::swap(ready[rng() % ready.size()], ready.back());
    const uint64_t t = ready.back();
    ready.pop_back();
    order.push_back(t);
    for (uint64_t s : problem.successors[t]) {
      if (--waiting[s] == 0) ready.push_back(s);
    }
  }
  return order;
}

}  // namespace tessel::codegen::exchange::testing
