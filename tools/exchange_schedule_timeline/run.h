#pragma once
// One run of the timeline: the benchmark's setup and scheduling calls on the
// chosen phase, the summary, the raster and the picture file.
#include <cstdio>
#include <expected>
#include <string>

#include "codegen/exchange/model/model.h"
#include "tools/common/run_error.h"
#include "tools/exchange_schedule_timeline/arguments.h"
#include "tools/exchange_schedule_timeline/timeline.h"

namespace tessel::timeline {

using tools::RunError;

// The view the arguments ask for, checked against the phase: a tile range
// must lie inside the snapshot's tiles and an open cycle range must start
// before the whole-phase view ends.
std::expected<TimelineView, RunError> resolve_view(const TimelineArguments& args,
                                                   const PhysicalExchangePhase& result);

// "0..3, 7, 9..12": the snapshot's phase ids, ascending, runs collapsed.
std::string phase_id_list(const codegen::exchange::ExchangeScheduleSnapshot& snapshot);

// The text printed beside the picture.
std::string summary_text(const TimelineSummary& summary);

// Writes the picture, then prints the summary to `out`.
std::expected<void, RunError> run_timeline(const TimelineArguments& args, std::FILE* out);

}  // namespace tessel::timeline
