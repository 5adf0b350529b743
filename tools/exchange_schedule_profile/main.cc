// Measures the scheduler on a snapshot for the performance report: per phase
// the schedule quality, how many schedules and placements the strategies
// built, time per run and per placement, validation time and peak memory.
// One key=value line per phase; bench/run turns them into a table.
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/materialized.h"
#include "codegen/exchange/validation/validate.h"
#include "tools/common/command_line.h"
#include "tools/common/result_line.h"
#include "tools/exchange_schedule_bench/report.h"
#include "tools/common/snapshot_input.h"

namespace {

using namespace tessel::codegen::exchange;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int run(int argc, char** argv) {
  CLI::App app("Measure the exchange scheduler on a snapshot", "exchange_schedule_profile");
  std::string path;
  uint64_t iterations = 5;
  uint64_t warmup = 1;
  app.add_option("SNAPSHOT", path, "Snapshot file")->required();
  tessel::tools::add_decimal_option(app, "--iterations", iterations, "Timed runs per phase");
  tessel::tools::add_decimal_option(app, "--warmup", warmup, "Untimed runs per phase");
  if (auto status =
          tessel::tools::parse_command_line(app, "exchange_schedule_profile", argc, argv)) {
    return *status;
  }
  if (iterations == 0) return tessel::tools::report_failure("--iterations must be nonzero");

  // The same reading and validation as the benchmark, with the same errors.
  auto snapshot = tessel::tools::read_validated_snapshot(path);
  if (!snapshot) return tessel::tools::report_failure(snapshot.error().report());
  const uint16_t tiles = snapshot->tile_count;
  for (const auto& problem : snapshot->phases) {
    for (uint64_t i = 0; i < warmup; ++i) {
      if (auto warm = schedule_exchange_problem(tiles, problem); !warm) {
        return tessel::tools::report_failure(
            fmt::format("phase {}: {}", problem.phase, warm.error().display()));
      }
    }
    std::vector<double> times;
    times.reserve(std::min<uint64_t>(iterations, uint64_t{1} << 16));
    SchedulingCounters& counters = scheduling_counters();
    counters = {};
    std::optional<PhysicalExchangePhase> result;
    for (uint64_t i = 0; i < iterations; ++i) {
      // The previous run's result goes before the next run starts, so the
      // peak memory is one run's, not two.
      result.reset();
      const auto start = Clock::now();
      auto scheduled = schedule_exchange_problem(tiles, problem);
      times.push_back(ms_since(start));
      if (!scheduled) {
        return tessel::tools::report_failure(
            fmt::format("phase {}: {}", problem.phase, scheduled.error().display()));
      }
      result.emplace(std::move(*scheduled));
    }
    const SchedulingCounters per_run{counters.materializations / iterations,
                                     counters.placements / iterations};
    const auto validation_start = Clock::now();
    auto valid = validate_exchange_schedule(tiles, problem, *result);
    const double validation_ms = ms_since(validation_start);
    if (!valid) {
      return tessel::tools::report_failure(
          fmt::format("phase {}: {}", problem.phase, valid.error().display()));
    }
    // Every run's time in run order lets the report compute its own spread
    // and shows drift across the runs (a machine getting busier).
    std::string runs_ms;
    for (const double t : times) runs_ms += fmt::format("{}{:.3f}", runs_ms.empty() ? "" : ",", t);
    std::sort(times.begin(), times.end());
    const double median = tessel::tools::percentile(times, 50);
    const double p95 = tessel::tools::percentile(times, 95);
    fmt::print(
        "phase={} transfers={} horizon={} lowerBound={} gap={} improvements={} materializations={} "
        "placements={} medianMs={:.3f} p95Ms={:.3f} nsPerPlacement={:.0f} validationMs={:.3f} "
        "peakRssMiB={:.1f} runsMs={}\n",
        problem.phase, problem.transfers.size(), result->horizon, result->endpoint_lower_bound,
        result->horizon - std::min(result->horizon, result->endpoint_lower_bound),
        result->neighborhood_improvements, per_run.materializations, per_run.placements, median,
        p95, per_run.placements ? median * 1e6 / static_cast<double>(per_run.placements) : 0.0,
        validation_ms, peak_rss_mib(), runs_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
