#pragma once
// The greedy list scheduler: the first complete schedule of a phase. It
// repeatedly takes, among the transfers whose memory predecessors are all
// placed, the one that can start earliest and matters most, and places it at
// once, so every choice sees the true state left by the earlier ones.
//
// Ready-queue keys are refreshed lazily (only at the top); a long run of
// stale tops on a large queue switches to one full rebuild. Transfers with
// identical endpoints that are ready at the start wait in an endpoint group
// and enter the queue one at a time.
#include "codegen/exchange/scheduler/materialized.h"

namespace tessel::codegen::exchange {

// One greedy schedule, placed with or without the incremental encodability
// checks; not trial-finished.
LoweringResult<MaterializedSchedule> greedy_schedule_attempt(const Topology& topology,
                                                             const PhaseInputs& inputs,
                                                             bool incremental);

// The first schedule of a phase: a greedy attempt without incremental
// checks, trial-finished, and rebuilt with incremental checks when the trial
// fails only on PicPair word alignment.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const Topology& topology,
                                                                 const PhaseInputs& inputs);

}  // namespace tessel::codegen::exchange
