#pragma once
// The figures of a phase's result line that the bench measures: sizes,
// schedule lengths and the fingerprint of the generated programs. The line
// itself, its times and its text are the table's (tools/common/result_line.h).
#include <cstdint>
#include <vector>

#include "codegen/exchange/model/model.h"
#include "tools/common/result_line.h"

namespace tessel::bench {

// SipHash-1-3 (zero key) over: the tile count (u64 LE), then per tile its
// program length (u64 LE) followed by its words (u32 LE each).
uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs);

// Every field of the phase's result line but the times, which
// tools::set_times fills from the runs.
tools::PhaseResult phase_figures(const codegen::exchange::ExchangeScheduleProblem& problem,
                                 const codegen::exchange::PhysicalExchangePhase& result);

}  // namespace tessel::bench
