/*
 * Derives a phase's result-line figures from a problem and its lowered result, and hashes the
 * generated programs into a fingerprint. Counts come from the problem, while cycle figures and
 * program sizes come from the result. The fingerprint hashes each length before its words, so the
 * tile boundaries are part of what is hashed.
 */
#include "tools/exchange_schedule_bench/report.h"

#include <algorithm>

#include "support/siphash.h"

namespace tessel::bench {

// Writing each program's length before its words makes {{1,2},{3}} and {{1},{2,3}} hash different
// byte streams.
uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs) {
  support::SipHasher13 h;
  h.write_u64(programs.size());
  for (const auto& program : programs) {
    h.write_u64(program.size());
    for (uint32_t w : program) h.write_u32(w);
  }
  return h.finish();
}

tools::PhaseResult phase_figures(const codegen::exchange::ExchangeScheduleProblem& problem,
                                 const codegen::exchange::PhysicalExchangePhase& result) {
  tools::PhaseResult f;
  f.phase = problem.phase;
  f.transfers = problem.transfers.size();
  for (const auto& t : problem.transfers) f.destinations += t.destinations.size();
  f.initial_horizon_cycles = result.initial_horizon;
  f.horizon_cycles = result.horizon;
  f.endpoint_lower_bound_cycles = result.endpoint_lower_bound;
  // The gap saturates at zero. With horizon 100 and bound 110, min gives 100 and the gap is 0;
  // with bound 30 it is 70.
  f.lower_bound_gap_cycles = result.horizon - std::min(result.horizon, result.endpoint_lower_bound);
  f.neighborhood_improvements = result.neighborhood_improvements;
  for (const auto& program : result.programs) {
    // row_words sums the words of all tiles, while maximum_row_words keeps the largest single
    // tile.
    f.row_words += program.size();
    f.maximum_row_words = std::max<uint64_t>(f.maximum_row_words, program.size());
  }
  f.reused = result.reused;
  f.row_fingerprint = row_fingerprint(result.programs);
  return f;
}

}  // namespace tessel::bench
