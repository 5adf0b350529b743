#include "codegen/exchange/analysis/bounds.h"

#include <algorithm>

#include "support/result.h"

namespace tessel::codegen::exchange::analysis {

namespace {

// Whether the ascending `elements` share one with the payload of `words`
// words at `start`, whose elements are every one from its first to its last.
bool shares_element(std::span<const ExchangeMemoryElement> elements, uint32_t start,
                    uint32_t words) {
  bool shared = false;
  for_each_span_element(start, words, [&](ExchangeMemoryElement e) {
    shared = std::binary_search(elements.begin(), elements.end(), e);
    return !shared;
  });
  return shared;
}

// later - earlier, or 0 when that is negative.
uint64_t excess(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

}  // namespace

uint64_t dependency_cycles(const PendingTransfer& a, const RelativeTiming& ta,
                           const PendingTransfer& b, const RelativeTiming& tb) {
  uint64_t cycles = ta.finish;
  // b writes where a reads: b's pointer waits for a's sender row to end.
  for (std::size_t i = 0; i < b.destinations.size(); ++i) {
    const auto& d = b.destinations[i];
    if (d.tile == a.source && shares_element(a.source_elements, d.address, b.words)) {
      cycles = std::max(cycles, excess(ta.sender_horizon, tb.receives[i].pointer));
    }
  }
  // b reads where a writes: b's send waits for a's receive there to end.
  for (std::size_t j = 0; j < a.destinations.size(); ++j) {
    const auto& d = a.destinations[j];
    if (d.tile == b.source && shares_element(b.source_elements, d.address, a.words)) {
      cycles = std::max(cycles, excess(ta.receives[j].horizon, tb.send_start));
    }
  }
  return cycles;
}

HazardChainBound hazard_chain_bound(const SchedulingProblem& problem,
                                    std::span<const RelativeTiming> timings) {
  const uint64_t n = problem.transfers.size();
  constexpr uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> earliest(n, 0);
  std::vector<uint64_t> via(n, kNone);  // the predecessor that sets `earliest`
  HazardChainBound out;
  uint64_t last = kNone;
  // Every edge goes from a lower index to a higher one, so each transfer's
  // predecessors are final when it is reached.
  for (uint64_t t = 0; t < n; ++t) {
    for (const uint64_t p : problem.predecessors[t]) {
      const uint64_t start = earliest[p] + dependency_cycles(problem.transfers[p], timings[p],
                                                             problem.transfers[t], timings[t]);
      if (start > earliest[t]) {
        earliest[t] = start;
        via[t] = p;
      }
    }
    const uint64_t end = earliest[t] + timings[t].busy_until;
    if (last == kNone || end > out.cycles) {
      out.cycles = end;
      last = t;
    }
  }
  for (uint64_t t = last; t != kNone; t = via[t]) out.chain.push_back({t, earliest[t], 0});
  std::reverse(out.chain.begin(), out.chain.end());
  for (std::size_t i = 0; i < out.chain.size(); ++i) {
    ChainStep& s = out.chain[i];
    s.cycles = i + 1 < out.chain.size() ? out.chain[i + 1].earliest - s.earliest
                                        : timings[s.transfer].busy_until;
  }
  return out;
}

LoweringResult<PhaseBounds> phase_bounds(const Topology& topology, const PhaseInputs& inputs) {
  PhaseBounds out;
  out.endpoint = endpoint_work_lower_bound(inputs.transfers, inputs.tile_count());
  const auto timings = TESSEL_TRY(relative_timings(topology, inputs));
  out.hazard = hazard_chain_bound(inputs.problem, timings);
  return out;
}

}  // namespace tessel::codegen::exchange::analysis
