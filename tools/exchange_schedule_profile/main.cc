// Measures the scheduler on a snapshot for the performance report. Per phase
// it takes what the bench's result line holds (schedule quality, the times of
// the timed runs, the validation, the fingerprint) and what only this tool
// counts: the schedules and placements the strategies built, every run's time
// in run order and the peak memory.
//
// It writes one JSON document: exactly what `exchange_schedule_results export
// --format json` gives for the lines the bench would have printed for these
// runs, with each phase's object holding one more member, "profile", for the
// tool's own measurements. bench/run files it and bench/report.py reads it.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/materialized.h"
#include "codegen/exchange/validation/validate.h"
#include "tools/common/cli.h"
#include "tools/common/result_line.h"
#include "tools/common/snapshot_input.h"
#include "tools/exchange_schedule_bench/report.h"
#include "tools/exchange_schedule_results/export.h"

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

// The "profile" object of one phase, written with the precision each figure
// has (times to the microsecond, as the lines print them).
std::string profile_object(const SchedulingCounters& per_run, double median_ms, double peak_mib,
                           const std::vector<double>& runs_ms) {
  std::string runs;
  for (const double t : runs_ms) runs += fmt::format("{}{:.3f}", runs.empty() ? "" : ", ", t);
  const double ns_per_placement =
      per_run.placements ? median_ms * 1e6 / static_cast<double>(per_run.placements) : 0.0;
  return fmt::format(
      "{{\"materializations\": {}, \"placements\": {}, \"nsPerPlacement\": {:.0f}, "
      "\"peakRssMiB\": {:.1f}, \"runsMs\": [{}]}}",
      per_run.materializations, per_run.placements, ns_per_placement, peak_mib, runs);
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
  std::string lines = tessel::tools::format_header_line({.snapshot = path,
                                                         .tiles = tiles,
                                                         .phases = snapshot->phases.size(),
                                                         .warmup = warmup,
                                                         .iterations = iterations,
                                                         .repeat_aware = true});
  std::vector<std::string> profiles;
  const auto total_start = Clock::now();
  for (const auto& problem : snapshot->phases) {
    const auto failed = [&](const auto& error) {
      return tessel::tools::report_failure(
          fmt::format("phase {}: {}", problem.phase, error.display()));
    };
    for (uint64_t i = 0; i < warmup; ++i) {
      if (auto warm = schedule_exchange_problem(tiles, problem); !warm) return failed(warm.error());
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
      if (!scheduled) return failed(scheduled.error());
      result.emplace(std::move(*scheduled));
    }
    const SchedulingCounters per_run{counters.materializations / iterations,
                                     counters.placements / iterations};
    const auto validation_start = Clock::now();
    auto valid = validate_exchange_schedule(tiles, problem, *result);
    const std::vector<double> validation_ms = {ms_since(validation_start)};
    if (!valid) return failed(valid.error());

    // Every run's time in run order lets the report pool the runs of several
    // processes and shows drift across the runs (a machine getting busier).
    const std::vector<double> runs_ms = times;
    std::sort(times.begin(), times.end());
    tessel::tools::PhaseResult line = tessel::bench::phase_figures(problem, *result);
    tessel::tools::set_times(line, times, validation_ms);
    lines += tessel::tools::format_result_line(line);
    profiles.push_back(
        profile_object(per_run, line.schedule_codegen_median_ms, peak_rss_mib(), runs_ms));
  }
  lines += tessel::tools::format_total_line(ms_since(total_start));

  // Read back as the results program reads the bench's lines, so that the
  // document is its export of them, times as printed.
  const auto file = tessel::results::parse_result_file(lines);
  if (!file) return tessel::tools::report_failure(file.error().display("the profile's lines"));
  using nlohmann::ordered_json;
  ordered_json doc = ordered_json::parse(tessel::results::export_json(*file));
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    doc["phases"][i]["profile"] = ordered_json::parse(profiles[i]);
  }
  fmt::print("{}\n", doc.dump(2, ' ', false, ordered_json::error_handler_t::replace));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
